// The sensor SDK: connection manager, devices and the callback class as a director, so that a
// Python subclass of KvZelCallback receives the SDK's events on the SDK's own threads.
%{
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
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

// A wrapped call that returns into an interpreter that began to shut down meanwhile has its thread
// ended by PyEval_RestoreThread, which unwinds it. The generator's guard around the call notes that
// it took the lock back only after that call, so its destructor would call it again in the middle
// of the unwind, which aborts the process; this guard notes it first. Its destructor takes the lock
// back when the call threw.
class KvAllowThreads {
 public:
  KvAllowThreads() : m_state(PyEval_SaveThread()) {}
  ~KvAllowThreads() noexcept(false) { end(); }
  KvAllowThreads(const KvAllowThreads&) = delete;
  KvAllowThreads& operator=(const KvAllowThreads&) = delete;
  void end() {
    if (PyThreadState* state = m_state) {
      m_state = nullptr;
      kvpython::retakeInterpreter(state);
    }
  }

 private:
  PyThreadState* m_state;
};
#undef SWIG_PYTHON_THREAD_BEGIN_ALLOW
#undef SWIG_PYTHON_THREAD_END_ALLOW
#define SWIG_PYTHON_THREAD_BEGIN_ALLOW KvAllowThreads _swig_thread_allow
#define SWIG_PYTHON_THREAD_END_ALLOW _swig_thread_allow.end()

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

// A handler removed while one of its calls runs (it removed itself, or another thread removed it
// while that call waited in the SDK) would be freed under that call, which goes on using its
// native part: such references are dropped when the handler's last running call returns.
std::map<const KvZelCallback*, int> g_kvRunning;  // guarded by g_kvHeldMutex
std::vector<KvHeldHandler> g_kvReleasedWhileRunning;
}  // namespace

// Lock held.
static void kvReleaseHandlers(const std::vector<KvHeldHandler>& entries) {
  std::vector<PyObject*> now;
  {
    std::lock_guard<std::mutex> lock(g_kvHeldMutex);
    for (const KvHeldHandler& e : entries) {
      if (g_kvRunning.count(e.handler))
        g_kvReleasedWhileRunning.push_back(e);
      else
        now.push_back(e.object);
    }
  }
  for (PyObject* o : now) Py_DECREF(o);
}

// Spans a handler's call in its director method (declared by the argument typemaps below).
class KvHandlerRunning {
 public:
  explicit KvHandlerRunning(const KvZelCallback* handler) : m_handler(handler) {
    std::lock_guard<std::mutex> lock(g_kvHeldMutex);
    ++g_kvRunning[m_handler];
  }
  ~KvHandlerRunning() {
    std::vector<PyObject*> released;
    {
      std::lock_guard<std::mutex> lock(g_kvHeldMutex);
      const auto it = g_kvRunning.find(m_handler);
      if (--it->second > 0) return;
      g_kvRunning.erase(it);
      // Not without the interpreter lock: a thread that an ending interpreter unwinds keeps them.
      if (!PyGILState_Check()) return;
      auto& held = g_kvReleasedWhileRunning;
      for (auto e = held.begin(); e != held.end();) {
        if (e->handler == m_handler) {
          released.push_back(e->object);
          e = held.erase(e);
        } else {
          ++e;
        }
      }
    }
    // The handler may go here, its director with it: nothing of it is used after this.
    for (PyObject* o : released) Py_DECREF(o);
  }
  KvHandlerRunning(const KvHandlerRunning&) = delete;
  KvHandlerRunning& operator=(const KvHandlerRunning&) = delete;

 private:
  const KvZelCallback* m_handler;
};

namespace {

// Lock held (GIL).
void kvHoldHandler(const void* owner, KvZelCallback* handler, PyObject* object) {
  std::lock_guard<std::mutex> lock(g_kvHeldMutex);
  for (const KvHeldHandler& h : g_kvHeld)
    if (h.owner == owner && h.handler == handler) return;
  Py_INCREF(object);
  g_kvHeld.push_back({owner, handler, object});
}

// Takes the references of owner's registrations (every owner's when owner is null) out of the
// table; the caller drops them with the lock held. A manager's removal along the chain also ends
// registrations with its devices, but the module cannot tell its devices from another manager's,
// whose registrations must keep their references: those stay held (until the exit hook).
std::vector<KvHeldHandler> kvTakeHandlers(const void* owner, KvZelCallback* handler) {
  std::vector<KvHeldHandler> out;
  std::lock_guard<std::mutex> lock(g_kvHeldMutex);
  for (auto it = g_kvHeld.begin(); it != g_kvHeld.end();) {
    const bool ownerMatches = !owner || it->owner == owner;
    if (ownerMatches && (!handler || it->handler == handler)) {
      out.push_back(*it);
      it = g_kvHeld.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void kvDropReferences(const std::vector<KvHeldHandler>& objects) {
  if (objects.empty()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  kvReleaseHandlers(objects);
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

// Never registered: removing it only waits until no other thread delivers a callback.
KvZelCallbackPlainC* kvUnregisteredHandler() {
  static KvZelCallbackPlainC* const none = new KvZelCallbackPlainC();
  return none;
}

template <typename Owner, typename Add, typename Remove>
PyObject* kvAddHandler(Owner* owner, PyObject* object, bool chain, const char* method, Add add, Remove remove) {
  KvZelCallback* handler = kvHandlerArgument(object, method);
  if (!handler) return nullptr;
  std::vector<KvHeldHandler> replaced;
  if (!chain) replaced = kvTakeHandlers(owner, nullptr);
  kvHoldHandler(owner, handler, object);
  int result = 0;
  try {
    KvUnlock unlock;
    result = add(owner, handler, chain ? 1 : 0);
    // Handlers it replaced may still be running on other threads, as after a removal.
    if (!replaced.empty()) remove(owner, kvUnregisteredHandler(), 0);
  } catch (...) {
    kvReleaseHandlers(kvTakeHandlers(owner, handler));
    kvReleaseHandlers(replaced);
    throw;
  }
  kvReleaseHandlers(replaced);
  if (result != KRV_OK) kvReleaseHandlers(kvTakeHandlers(owner, handler));
  Py_RETURN_NONE;
}

// Managers made from Python, so that they can all be closed before the interpreter shuts down: a
// sensor thread still delivering then would be ended by it in the middle of a handler. A manager
// that the exit hook is closing is destroyed only after it is done with it.
std::mutex g_kvManagersMutex;
std::condition_variable g_kvManagersIdle;
std::vector<std::pair<KvZelConnectionManager*, int>> g_kvManagers;  // manager, closings in progress
// Managers forgotten whose destruction (closing, handlers called) is still under way: the exit hook
// waits for them too, or their handlers would run into the interpreter's shutdown.
int g_kvManagersDestroying = 0;

void kvRemember(KvZelConnectionManager* manager) {
  try {
    std::lock_guard<std::mutex> lock(g_kvManagersMutex);
    g_kvManagers.emplace_back(manager, 0);
  } catch (...) {
    delete manager;
    throw;
  }
}

void kvForgetManager(KvZelConnectionManager* manager) {
  std::unique_lock<std::mutex> lock(g_kvManagersMutex);
  const auto entry = [&] {
    return std::find_if(g_kvManagers.begin(), g_kvManagers.end(), [&](const auto& e) { return e.first == manager; });
  };
  g_kvManagersIdle.wait(lock, [&] { return entry() == g_kvManagers.end() || entry()->second == 0; });
  if (entry() != g_kvManagers.end()) g_kvManagers.erase(entry());
  ++g_kvManagersDestroying;
}

void kvManagerDestroyed() {
  std::lock_guard<std::mutex> lock(g_kvManagersMutex);
  --g_kvManagersDestroying;
  g_kvManagersIdle.notify_all();
}
}  // namespace

// Exit hook (lock held): every manager stops calling Python handlers (they are removed, running
// deliveries finish), then closes its ports, which joins the sensor threads; managers that other
// threads are destroying finish that first. Handlers do not see
// the closing: the program is ending. The module's references to the handlers are dropped.
static PyObject* kvCloseManagersAtExit() {
  std::vector<KvZelConnectionManager*> managers;
  {
    std::lock_guard<std::mutex> lock(g_kvManagersMutex);
    for (auto& e : g_kvManagers) {
      ++e.second;
      managers.push_back(e.first);
    }
  }
  {
    KvUnlock unlock;
    for (KvZelConnectionManager* m : managers) {
      KvZelConnectionManager_clearKvZelCallbackHandlers(m, 1);
      try {
        m->close();
      } catch (const std::exception&) {
        // No handler is left to have thrown.
      }
    }
    std::unique_lock<std::mutex> lock(g_kvManagersMutex);
    for (auto& e : g_kvManagers)
      if (std::find(managers.begin(), managers.end(), e.first) != managers.end()) --e.second;
    g_kvManagersIdle.notify_all();
    g_kvManagersIdle.wait(lock, [] { return g_kvManagersDestroying == 0; });
  }
  kvReleaseHandlers(kvTakeHandlers(nullptr, nullptr));
  Py_RETURN_NONE;
}

// What the SDK hands to a handler is the SDK's, valid only during the call. A proxy the handler
// kept (stored it, or a traceback holds its frame) outlives the call, so when the handler returns
// the proxy stops pointing at the SDK's object: a device proxy then raises on use and its
// isValid() is False, a packet proxy holds a retired packet of its own (its accessors raise), a
// port description proxy a copy of its own. A proxy nobody kept goes away with the call as it is.
enum class KvLent { Device, Packet, Port };

// The proxy's object becomes one of its own (or a shared spare when memory ran out). An object the
// runtime owns holds a reference to the runtime's type table, as if it had been made owned.
static void kvLendInstead(SwigPyObject* sobj, void* own, void* spare) {
  sobj->ptr = own ? own : spare;
  if (own) {
    sobj->own = SWIG_POINTER_OWN;
    Py_XINCREF(Swig_Capsule_global);
  }
}

static void kvEndLoan(PyObject* proxy, KvLent kind) {
  if (proxy == Py_None) return;  // a null pointer
  SwigPyObject* sobj = SWIG_Python_GetSwigThis(proxy);
  if (!sobj || !sobj->ptr || sobj->own) return;
  if (Py_REFCNT(proxy) <= 1 && Py_REFCNT(reinterpret_cast<PyObject*>(sobj)) <= 1) return;
  switch (kind) {
    case KvLent::Device:
      sobj->ptr = nullptr;
      return;
    case KvLent::Packet: {
      static KvDataPacket* const spare = [] {
        auto* p = new KvDataPacket();
        KvDataPacket_retire(p);
        return p;
      }();
      auto* own = new (std::nothrow) KvDataPacket();
      if (own) KvDataPacket_retire(own);
      kvLendInstead(sobj, own, spare);
      return;
    }
    case KvLent::Port: {
      static KvPortInfo* const spare = new KvPortInfo();
      kvLendInstead(sobj, new (std::nothrow) KvPortInfo(*static_cast<const KvPortInfo*>(sobj->ptr)), spare);
      return;
    }
  }
}

// Declared right after the argument's proxy in a director method, so it runs while the method
// still holds the interpreter lock and its own reference to the proxy, also when the handler raised.
class KvLoan {
 public:
  KvLoan(PyObject* proxy, KvLent kind) : m_proxy(proxy), m_kind(kind) {
    if (m_proxy && m_proxy != Py_None) kvLentProxies().push_back(m_proxy);
  }
  ~KvLoan() {
    if (!m_proxy || m_proxy == Py_None) return;
    std::vector<PyObject*>& lent = kvLentProxies();
    lent.erase(std::find(lent.begin(), lent.end(), m_proxy));
    kvEndLoan(m_proxy, m_kind);
  }
  KvLoan(const KvLoan&) = delete;
  KvLoan& operator=(const KvLoan&) = delete;

 private:
  PyObject* m_proxy;
  KvLent m_kind;
};

// A proxy of a device the manager keeps (device(), usbDevice(), connectedDevices() and what is
// taken from that array) holds the manager, whose destruction frees those devices. Lock held.
static bool kvHoldManager(PyObject* answer, PyObject* holder) {
  if (!answer || !holder || answer == Py_None || Py_TYPE(answer)->tp_dictoffset == 0) return true;
  static PyObject* name = nullptr;
  if (!name && !(name = PyUnicode_InternFromString("_kvManager"))) return false;
  PyObject* manager = nullptr;
  if (SWIG_Python_GetSwigThis(holder) && SWIG_IsOK(SWIG_ConvertPtr(holder, nullptr, SWIGTYPE_p_KvZelConnectionManager, 0))) {
    manager = holder;
    Py_INCREF(manager);
  } else if (Py_TYPE(holder)->tp_dictoffset != 0) {
    manager = PyObject_GetAttr(holder, name);
    if (!manager) {
      PyErr_Clear();
      return true;
    }
  }
  if (!manager) return true;
  void* p = nullptr;
  const bool device = SWIG_IsOK(SWIG_ConvertPtr(answer, &p, SWIGTYPE_p_KvZelDevice, 0)) ||
                      SWIG_IsOK(SWIG_ConvertPtr(answer, &p, SWIGTYPE_p_KvZelUsbDevice, 0)) ||
                      SWIG_IsOK(SWIG_ConvertPtr(answer, &p, SWIGTYPE_p_KvArrayImplT_KvZelDevice_p_Rg_kvZelDevicePtrArrayDescriptor_KvZelDevicePtrArray_t, 0));
  const bool ok = !device || PyObject_SetAttr(answer, name, manager) == 0;
  Py_DECREF(manager);
  return ok;
}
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

// Arguments of the handlers (see kvEndLoan): devices, packets and port descriptions are lent for
// the call; texts are copies that Python owns. Every handler method has one of them, so their
// typemaps also mark the handler running for the call (KvHandlerRunning).
%define KV_LENT_ARGUMENT(TYPE, KIND)
%typemap(directorin, noblock=1) TYPE {
  $input = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, 0);
  KvHandlerRunning kvRunning_$1_name(this);
  KvLoan kvLoan_$1_name($input, KvLent::KIND);
}
%enddef
KV_LENT_ARGUMENT(KvZelDevice*, Device)
KV_LENT_ARGUMENT(KvZelUsbDevice*, Device)
KV_LENT_ARGUMENT(const KvDataPacket*, Packet)
KV_LENT_ARGUMENT(const KvPortInfo*, Port)
%typemap(directorin, noblock=1) const KvString* {
  $input = SWIG_NewPointerObj($1 ? new KvString(*$1) : nullptr, $descriptor, SWIG_POINTER_OWN);
  KvHandlerRunning kvRunning_$1_name(this);
}

// A handler is bound to its own native dispatcher, which calls back into this very object: a copy
// would share it and be called on behalf of an object that may be gone.
%extend KvZelCallback {
%pythoncode %{
    def __copy__(self):
        raise TypeError(f"cannot copy {type(self).__name__}: a callback handler cannot be copied")

    def __deepcopy__(self, memo):
        raise TypeError(f"cannot copy {type(self).__name__}: a callback handler cannot be copied")

    def __reduce_ex__(self, protocol):
        raise TypeError(f"cannot pickle {type(self).__name__}: a callback handler cannot be copied")
%}
}

// A device whose loan ended (kvEndLoan) raises on every use but isValid(); the SDK's devices have
// no destructor to call, so a null pointer means nothing else.
// The locals are those the receivers' check typemap (kvviews.i) reads.
%define KV_LENT_RECEIVER_LOCALS
(void* argp = 0, int res = 0, bool kvDestroying = false, PyObject* kvProxy = nullptr, uint64_t kvEpoch = 0)
%enddef
%typemap(in, noblock=1) KvZelDevice* self KV_LENT_RECEIVER_LOCALS, const KvZelDevice* self KV_LENT_RECEIVER_LOCALS,
    KvZelUsbDevice* self KV_LENT_RECEIVER_LOCALS, const KvZelUsbDevice* self KV_LENT_RECEIVER_LOCALS {
  kvProxy = $input;
  kvEpoch = kvlocks::destroyEpoch().load(std::memory_order_relaxed);
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp && $input == Py_None) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum of type '$type': None has no members");
  } else if (!argp) {
    SWIG_exception_fail(SWIG_RuntimeError, "$1_basetype used after the callback that handed it over returned");
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%define KV_VALID_WHILE_LENT(CLASS)
%feature("shadow") CLASS::isValid() const %{
def isValid(self):
    return bool(int(self.this)) and $action(self)
%}
%enddef
KV_VALID_WHILE_LENT(KvZelDevice)
KV_VALID_WHILE_LENT(KvZelUsbDevice)

#define KVZELSDK_API extern "C"
#define KVZELSDK_CLASS
%include "zelsdk/kvzeldefs.h"
%include "zelsdk/kvzelcallbackplainc.h"
%include "zelsdk/kvzelcallback.h"
// Answers that are devices the manager keeps, or arrays of them, hold the manager (kvHoldManager);
// so do those taken from such an array.
%typemap(argout, noblock=1) KvZelConnectionManager* self,
    KvArrayImpl<KvZelDevice*, &g_kvZelDevicePtrArrayDescriptor, KvZelDevicePtrArray>* self {
  if (kvAnsweredPart && !kvHoldReceiver($result, kvAnsweredPart, $input, $1, sizeof(*$1))) {
    Py_CLEAR($result);
    SWIG_fail;
  }
  if (!kvHoldManager($result, $input)) {
    Py_CLEAR($result);
    SWIG_fail;
  }
}
%template(KvZelDevicePtrArrayImpl) KvArrayImpl<KvZelDevice*, &g_kvZelDevicePtrArrayDescriptor, KvZelDevicePtrArray>;
%include "zelsdk/kvzeldevice.h"
%include "zelsdk/kvzelusbdevice.h"
// Destroying the manager closes its ports (state changes are delivered on this thread, lock
// released); afterwards no handler registered with it is called any more, and the references
// the module held on those handlers are dropped. Declared ahead of the class, or the header's own
// destructor would take its place.
%exception KvZelConnectionManager::KvZelConnectionManager() {
  try {
    KvWrappedCallScope kvScope;
    const kvlocks::CallLocks kvLocks;  // like every wrapper: it takes what the typemaps asked for
    $action
    kvRemember(result);
  }
  KV_CATCH_SEQUENCE
}
%extend KvZelConnectionManager {
  ~KvZelConnectionManager() {
    kvForgetManager($self);
    delete $self;
    kvManagerDestroyed();
    kvDropReferences(kvTakeHandlers($self, nullptr));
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
    return kvAddHandler($self, handler, chain, #CLASS "_addKvZelCallbackHandler", CLASS##_addKvZelCallbackHandler,
                        CLASS##_removeKvZelCallbackHandler);
  }
  PyObject* kvRemoveHandler(PyObject* handler, bool chain = true) {
    KvZelCallback* h = kvHandlerArgument(handler, #CLASS "_removeKvZelCallbackHandler");
    if (!h) return nullptr;
    // Taken out before the SDK forgets the handler: a registration that another thread makes in
    // between then holds a reference of its own.
    const std::vector<KvHeldHandler> released = kvTakeHandlers($self, h);
    {
      KvUnlock unlock;
      CLASS##_removeKvZelCallbackHandler($self, h, chain ? 1 : 0);
    }
    // The SDK no longer calls it (removal waited for running deliveries).
    kvReleaseHandlers(released);
    Py_RETURN_NONE;
  }
  PyObject* kvClearHandlers(bool chain = true) {
    const std::vector<KvHeldHandler> released = kvTakeHandlers($self, nullptr);
    {
      KvUnlock unlock;
      CLASS##_clearKvZelCallbackHandlers($self, chain ? 1 : 0);
    }
    kvReleaseHandlers(released);
    Py_RETURN_NONE;
  }
}
%enddef
KV_HANDLER_REGISTRATION(KvZelConnectionManager)
KV_HANDLER_REGISTRATION(KvZelDevice)
KV_HANDLER_REGISTRATION(KvZelUsbDevice)

%feature("nothread") kvCloseManagersAtExit;
%rename(_kvCloseManagersAtExit) kvCloseManagersAtExit;
PyObject* kvCloseManagersAtExit();

%pythoncode %{
# The same array type under the name the SDK's headers spell it with.
KvDataPacketPtrArrayImpl = _KvDataPacketPtrArrayImpl

# The SDK's objects stand for a manager, a sensor or a handler table the SDK itself holds: a copy
# would be a second proxy of the same object, not an independent one, so copying and pickling are
# refused.
def _kv_sdk_not_copyable(self, *args):
    raise TypeError(f"{type(self).__name__} cannot be copied: it stands for an object the SDK holds")


def _kv_sdk_not_picklable(self, *args):
    raise TypeError(f"cannot pickle '{type(self).__name__}' object: it stands for an object the SDK holds")


for _kv_cls in (KvZelCallbackPlainC, KvZelDevice, KvZelUsbDevice, KvZelConnectionManager):
    _kv_cls.__copy__ = _kv_cls.__deepcopy__ = _kv_sdk_not_copyable
    _kv_cls.__reduce_ex__ = _kv_cls.__reduce__ = _kv_sdk_not_picklable
del _kv_cls

# An array of devices holds what its devices hold: the managers whose destruction frees them. The
# manager's own answers are marked by the wrappers (kvHoldManager); an array that a script fills,
# copies, joins or repeats gathers the managers of every device and device array it meets.
_kv_device_kinds = (KvZelDevice, KvZelUsbDevice, KvZelDevicePtrArrayImpl)


def _kv_managers_of(obj):
    held = vars(obj).get("_kvManager") if isinstance(obj, _kv_device_kinds) else None
    return () if held is None else held if isinstance(held, tuple) else (held,)


def _kv_share_managers(objects):
    held = []
    for obj in objects:
        for manager in _kv_managers_of(obj):
            if not any(manager is known for known in held):
                held.append(manager)
    if held:
        keep = held[0] if len(held) == 1 else tuple(held)
        for obj in objects:
            if isinstance(obj, _kv_device_kinds):
                vars(obj)["_kvManager"] = keep


def _kv_holding_managers(method):
    def call(self, *args):
        result = method(self, *args)
        if any(isinstance(arg, _kv_device_kinds) for arg in args) or isinstance(result, _kv_device_kinds):
            _kv_share_managers((self, result) + args)
        return result
    call.__name__, call.__qualname__, call.__doc__ = method.__name__, method.__qualname__, method.__doc__
    return call


for _kv_name in {name for base in KvZelDevicePtrArrayImpl.__mro__[:-1] for name in vars(base)}:
    _kv_method = getattr(KvZelDevicePtrArrayImpl, _kv_name)
    if _kv_name not in ("__init__", "__swig_destroy__", "__repr__", "__len__") and callable(_kv_method) and \
            not isinstance(_kv_method, type):
        setattr(KvZelDevicePtrArrayImpl, _kv_name, _kv_holding_managers(_kv_method))
del _kv_name, _kv_method

# Sensors that still stream when the interpreter shuts down would have their threads ended by it
# in the middle of a delivery: close every manager before that (after the program's own exit hooks,
# which were registered later and run first).
import atexit as _atexit
_atexit.register(_kvCloseManagersAtExit)
%}
