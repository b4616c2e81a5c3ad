// The sensor SDK: connection manager, devices and the callback class as a director, so that a
// Python subclass of KvZelCallback receives the SDK's events on the SDK's own threads.
%{
#include <map>
#include <mutex>
#include <vector>

#include "zelsdk/kvzelsdk.h"

// An SDK thread that calls into Python keeps one interpreter thread state for its whole life:
// making and freeing one per delivery costs an unmapped stack chunk (and a TLB flush on every core)
// each time. Python's own threads already have theirs.
struct KvThreadStateKeeper {
  KvThreadStateKeeper() {
    if (PyGILState_GetThisThreadState() != nullptr) return;
    m_gil = PyGILState_Ensure();
    m_state = PyEval_SaveThread();
    m_held = true;
  }
  ~KvThreadStateKeeper() {
    if (!m_held || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    PyEval_RestoreThread(m_state);
    PyGILState_Release(m_gil);
  }
  bool m_held = false;
  PyGILState_STATE m_gil = PyGILState_UNLOCKED;
  PyThreadState* m_state = nullptr;
};
static inline void kvKeepThreadState() { thread_local KvThreadStateKeeper keeper; }
#undef SWIG_PYTHON_THREAD_BEGIN_BLOCK
#define SWIG_PYTHON_THREAD_BEGIN_BLOCK kvKeepThreadState(); SWIG_Python_Thread_Block _swig_thread_block

// A handler that raised. Printed in every case (PyErr_Display: a SystemExit is shown, never acted
// on); re-raised only where a wrapped call on this thread waits to hand it to Python code. On an
// SDK thread of its own nobody would catch it, so the delivery just ends there.
static void kvHandlerFailed() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  if (type) PyErr_Display(type, value, traceback);
  if (kvWrappedCallDepth > 0) {
    PyErr_Restore(type, value, traceback);
    throw PythonException();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// Python handlers registered with the SDK, kept alive (one reference per registration) until they
// are removed, cleared or their manager is destroyed: the SDK holds raw table pointers.
namespace {
struct KvHeldHandler {
  const void* owner;
  KvZelCallback* handler;
  PyObject* object;
};
std::mutex g_kvHeldMutex;
std::vector<KvHeldHandler> g_kvHeld;

// Lock held (GIL).
void kvHoldHandler(const void* owner, KvZelCallback* handler, PyObject* object) {
  std::lock_guard<std::mutex> lock(g_kvHeldMutex);
  for (const KvHeldHandler& h : g_kvHeld)
    if (h.owner == owner && h.handler == handler) return;
  Py_INCREF(object);
  g_kvHeld.push_back({owner, handler, object});
}

// Takes the references out of the table; the caller drops them with the lock held.
std::vector<PyObject*> kvTakeHandlers(const void* owner, KvZelCallback* handler, bool anyOwner) {
  std::vector<PyObject*> out;
  std::lock_guard<std::mutex> lock(g_kvHeldMutex);
  for (auto it = g_kvHeld.begin(); it != g_kvHeld.end();) {
    const bool ownerMatches = anyOwner || it->owner == owner;
    if (ownerMatches && (!handler || it->handler == handler)) {
      out.push_back(it->object);
      it = g_kvHeld.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void kvDropReferences(const std::vector<PyObject*>& objects) {
  if (objects.empty()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  for (PyObject* o : objects) Py_DECREF(o);
  PyGILState_Release(gil);
}

// Runs with the lock held; the SDK call itself runs with the lock released, so that a delivery
// waiting for the lock on another thread can finish (removal waits for it).
KvZelCallback* kvHandlerArgument(PyObject* object, const char* method) {
  void* p = nullptr;
  if (!SWIG_IsOK(SWIG_ConvertPtr(object, &p, SWIGTYPE_p_KvZelCallback, 0)) || !p) {
    PyErr_Format(PyExc_TypeError, "in method '%s', argument 2 of type 'KvZelCallback *'", method);
    return nullptr;
  }
  return static_cast<KvZelCallback*>(p);
}

template <typename Owner, typename Add>
PyObject* kvAddHandler(Owner* owner, PyObject* object, bool chain, const char* method, Add add) {
  KvZelCallback* handler = kvHandlerArgument(object, method);
  if (!handler) return nullptr;
  std::vector<PyObject*> replaced;
  if (!chain) replaced = kvTakeHandlers(owner, nullptr, false);
  kvHoldHandler(owner, handler, object);
  int result = 0;
  try {
    KvUnlock unlock;
    result = add(owner, handler, chain ? 1 : 0);
  } catch (...) {
    for (PyObject* o : kvTakeHandlers(owner, handler, false)) Py_DECREF(o);
    for (PyObject* o : replaced) Py_DECREF(o);
    throw;
  }
  for (PyObject* o : replaced) Py_DECREF(o);
  if (result != KRV_OK)
    for (PyObject* o : kvTakeHandlers(owner, handler, false)) Py_DECREF(o);
  Py_RETURN_NONE;
}
}  // namespace
%}

%ignore KvZelSdkAccess;
%ignore KvZelConnectionManager::construct;
%ignore KvZelConnectionManager::addKvZelCallbackHandler;
%ignore KvZelConnectionManager::removeKvZelCallbackHandler;
%ignore KvZelConnectionManager::clearKvZelCallbackHandlers;
%ignore KvZelDevice::addKvZelCallbackHandler;
%ignore KvZelDevice::removeKvZelCallbackHandler;
%ignore KvZelDevice::clearKvZelCallbackHandlers;
%ignore KvZelUsbDevice::addKvZelCallbackHandler;
%ignore KvZelUsbDevice::removeKvZelCallbackHandler;
%ignore KvZelUsbDevice::clearKvZelCallbackHandlers;

// The table's function pointers are the SDK's business, not Python's.
%nodefaultctor KvZelCallbackPlainC;
%nodefaultdtor KvZelCallbackPlainC;
%ignore KvZelCallbackPlainC::m_onAdvertisementFound;
%ignore KvZelCallbackPlainC::m_onBatteryUpdated;
%ignore KvZelCallbackPlainC::m_onLiveDataAvailable;
%ignore KvZelCallbackPlainC::m_onProgressUpdated;
%ignore KvZelCallbackPlainC::m_onDeviceUpdateDone;
%ignore KvZelCallbackPlainC::m_onError;
%ignore KvZelCallbackPlainC::m_onRecordedDataAvailable;
%ignore KvZelCallbackPlainC::m_onRecordingStopped;
%ignore KvZelCallbackPlainC::m_onDeviceStateChanged;
%ignore KvZelCallbackPlainC::m_onButtonClicked;
%ignore KvZelCallbackPlainC::m_onRecordedDataDone;
%ignore KvZelCallbackPlainC::m_onUsbProgressUpdated;
%ignore KvZelCallbackPlainC::m_onUsbRecordedDataAvailable;
%ignore KvZelCallbackPlainC::m_onUsbRecordedDataDone;

%feature("director") KvZelCallback;
%feature("director:except") {
  if ($error != NULL) kvHandlerFailed();
}

#define KVZELSDK_API extern "C"
#define KVZELSDK_CLASS
%include "zelsdk/kvzeldefs.h"
%include "zelsdk/kvzelcallbackplainc.h"
%include "zelsdk/kvzelcallback.h"
%template(KvZelDevicePtrArrayImpl) KvArrayImpl<KvZelDevice*, &g_kvZelDevicePtrArrayDescriptor, KvZelDevicePtrArray>;
%include "zelsdk/kvzeldevice.h"
%include "zelsdk/kvzelusbdevice.h"
// Destroying the manager closes its ports (state changes are delivered on this thread, lock
// released); afterwards no handler registered with it is called any more, and the references
// the module held on those handlers are dropped. Declared ahead of the class, or the header's own
// destructor would take its place.
%extend KvZelConnectionManager {
  ~KvZelConnectionManager() {
    delete $self;
    kvDropReferences(kvTakeHandlers($self, nullptr, false));
  }
}
%include "zelsdk/kvzelconnectionmanager.h"

%define KV_HANDLER_REGISTRATION(CLASS)
%feature("nothread") CLASS::kvAddHandler;
%feature("nothread") CLASS::kvRemoveHandler;
%feature("nothread") CLASS::kvClearHandlers;
%rename(addKvZelCallbackHandler) CLASS::kvAddHandler;
%rename(removeKvZelCallbackHandler) CLASS::kvRemoveHandler;
%rename(clearKvZelCallbackHandlers) CLASS::kvClearHandlers;
%extend CLASS {
  PyObject* kvAddHandler(PyObject* handler, bool chain = true) {
    return kvAddHandler($self, handler, chain, #CLASS "_addKvZelCallbackHandler", CLASS##_addKvZelCallbackHandler);
  }
  PyObject* kvRemoveHandler(PyObject* handler, bool chain = true) {
    KvZelCallback* h = kvHandlerArgument(handler, #CLASS "_removeKvZelCallbackHandler");
    if (!h) return nullptr;
    {
      KvUnlock unlock;
      CLASS##_removeKvZelCallbackHandler($self, h, chain ? 1 : 0);
    }
    // The SDK no longer calls it (removal waited for running deliveries).
    for (PyObject* o : kvTakeHandlers($self, h, chain)) Py_DECREF(o);
    Py_RETURN_NONE;
  }
  PyObject* kvClearHandlers(bool chain = true) {
    {
      KvUnlock unlock;
      CLASS##_clearKvZelCallbackHandlers($self, chain ? 1 : 0);
    }
    for (PyObject* o : kvTakeHandlers($self, nullptr, chain)) Py_DECREF(o);
    Py_RETURN_NONE;
  }
}
%enddef
KV_HANDLER_REGISTRATION(KvZelConnectionManager)
KV_HANDLER_REGISTRATION(KvZelDevice)
KV_HANDLER_REGISTRATION(KvZelUsbDevice)

%pythoncode %{
# The same array type under the name the SDK's headers spell it with.
KvDataPacketPtrArrayImpl = _KvDataPacketPtrArrayImpl
%}
