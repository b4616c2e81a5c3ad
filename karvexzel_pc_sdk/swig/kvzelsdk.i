// The sensor SDK: connection manager, devices and the callback class as a director, so that a
// Python subclass of KvZelCallback receives the SDK's events on the SDK's own threads.
%{
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "zelsdk/kvzelsdk.h"

// Prints a handler's error whole: formatted first and written to sys.stderr in one piece, so that
// the tracebacks of handlers failing on several sensor threads at once never interleave (a write
// that gives up the interpreter lock halfway would let another thread's traceback in).
static void kvPrintWhole(PyObject* type, PyObject* value, PyObject* traceback) {
  PyObject* text = nullptr;
  if (PyObject* module = PyImport_ImportModule("traceback")) {
    PyObject* lines = PyObject_CallMethod(module, "format_exception", "OOO", type, value ? value : Py_None,
                                          traceback ? traceback : Py_None);
    Py_DECREF(module);
    if (lines) {
      PyObject* empty = PyUnicode_FromStringAndSize("", 0);
      text = empty ? PyUnicode_Join(empty, lines) : nullptr;
      Py_XDECREF(empty);
      Py_DECREF(lines);
    }
  }
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  PyObject* written = text && stream && stream != Py_None ? PyObject_CallMethod(stream, "write", "O", text) : nullptr;
  Py_XDECREF(text);
  if (!written) {
    PyErr_Clear();  // no traceback module or stream (a shutting-down interpreter): the plain print
    PyErr_Display(type, value, traceback);
  }
  Py_XDECREF(written);
}

// A handler that raised: its traceback is printed (a SystemExit is shown, never acted on), then
// its error goes on to whoever called the table entry as a PythonException. A wrapped SDK call on
// this thread re-raises it in Python; on an SDK thread of its own the SDK stores it as the
// manager's last result and goes on with the other handlers.
static void kvHandlerFailed() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  if (type) kvPrintWhole(type, value, traceback);
  PyErr_Restore(type, value, traceback);
  throw PythonException();
}

// The SDK holds raw table pointers, and calls a Python handler through its native part: the
// director, which the handler's `this` owns. So every registration holds both, the handler and its
// `this`: the module hands them over with the SDK's held add, and the SDK gives them back through
// kvReleaseHeld exactly once, when the registration has ended (removed, cleared, replaced, or its
// manager destroyed) and no call through it is in flight any more (zelsdk/kvzelconnectionmanager.h).
// That is the one rule that keeps a handler alive, and the one place where it lets go: a handler's
// native part lives until its last registration has ended and the last call through it has
// returned, whatever clears the handler's attributes meanwhile (the collector breaking a cycle in
// any order, a script), and also when another thread removes it while a delivery is about to call it.
struct KvRegistrations;
struct KvHeld {
  PyObject* handler;      // null once a forked child forgot it
  PyObject* native;       // the handler's `this`, owner of the director the SDK calls
  KvRegistrations* list;  // the registrations listing it for the collector; null once they are gone
};

// Every delivery takes the interpreter lock through the module's own guard (interpreterlock.h).
#undef SWIG_PYTHON_THREAD_BEGIN_BLOCK
#define SWIG_PYTHON_THREAD_BEGIN_BLOCK KvAcquireInterpreter _swig_thread_block

// The registrations of one manager and of the devices that came from it, as an object that the
// manager's proxy holds (attribute _kvHandlers) and that holds the manager's proxy object: the
// collector sees handler -> manager -> registrations -> handler as the cycle it is. They list the
// references of the registrations they can still end, so the collector counts those as theirs.
// Before the collector clears anything of such a cycle (tp_finalize), or when the proxy goes, the
// registrations are ended (never a wait: they are held), which gives their references back; what a
// call in flight still holds is that call's from then on, out of the collector's sight, so the call
// finds its handler intact and the handler goes when it returns. Only then may the manager go,
// closing its sensors. Registrations with devices whose manager is unknown (lent to a handler) are
// listed in a loose set that lives as long as the module. Everything here runs with the
// interpreter lock held.
struct KvRegistrations {
  PyObject_HEAD
  PyObject* manager;                    // the manager proxy's own object (null: the loose set)
  KvZelConnectionManager* native;       // null once the manager was destroyed or inherited
  std::vector<KvHeld*>* entries;
  int closing;                          // calls of the manager's close() in flight
};

// Registrations end with the program and with a close, and none begins meanwhile: from the moment
// the exit hook begins, and while a close() of a manager runs, adding a handler to that manager or
// to one of its devices is refused (RuntimeError). So the hook ends every registration there will
// ever be (none is given back into an interpreter that shut down), and a close waits for a delivery
// whose handlers are those registered before it began, not for one that other threads keep
// growing. Set with the interpreter lock held, as are the registrations.
static bool g_kvExiting = false;

// Whether an add to the owner whose registrations r are is refused; sets the error if so.
static bool kvRefusesRegistration(const KvRegistrations* r) {
  if (g_kvExiting) {
    PyErr_SetString(PyExc_RuntimeError, "the program is ending: no callback handler can be registered any more");
    return true;
  }
  if (r->closing) {
    PyErr_SetString(PyExc_RuntimeError, "the KvZelConnectionManager is closing: a callback handler can be "
                    "registered with it or its devices once close() has returned");
    return true;
  }
  return false;
}

static std::vector<KvRegistrations*>& kvAllRegistrations() {
  static std::vector<KvRegistrations*> all;
  return all;
}

// The SDK gives a registration's reference back, on the thread that ended the registration or on
// the one whose call through it ended last, with the interpreter lock or without it. A thread that
// an ending interpreter unwinds keeps it: the process is ending.
static void kvReleaseHeld(void* context) {
  auto* held = static_cast<KvHeld*>(context);
  if (kvpython::t_endedByShutdown) return;
  try {
    {
      const KvAcquireInterpreter gil(KvOnShutdown::Wait);
      if (KvRegistrations* r = held->list) r->entries->erase(std::find(r->entries->begin(), r->entries->end(), held));
      // The handler may go here, its director with it: the SDK uses nothing of it after this. Its
      // going runs Python code, which the shutdown may end on a thread of Python's (a daemon thread
      // that collected a cycle as the script ended): that unwind may not pass into the SDK.
      Py_XDECREF(held->handler);
      Py_XDECREF(held->native);
      delete held;
    }
    kvpython::nativeCallers().leave();  // its last call has returned
  } catch (...) {  // only the shutdown's unwind can come from there
    kvpython::waitForProcessEnd();
  }
}

// Takes every registration of the manager out of the SDK, which gives their references back, and
// lets go of those that calls in flight still hold (or, once the manager is going, its destruction).
static void kvEndRegistrations(KvRegistrations* r) {
  if (!r->entries) return;
  if (r->native && !r->entries->empty()) KvZelConnectionManager_clearKvZelCallbackHandlers(r->native, 1);
  for (KvHeld* e : *r->entries) e->list = nullptr;
  r->entries->clear();
}

static int kvRegistrationsTraverse(PyObject* self, visitproc visit, void* arg) {
  auto* r = reinterpret_cast<KvRegistrations*>(self);
  if (r->entries)
    for (const KvHeld* e : *r->entries) Py_VISIT(e->handler);
  Py_VISIT(r->manager);
  return 0;
}

static void kvRegistrationsFinalize(PyObject* self) { kvEndRegistrations(reinterpret_cast<KvRegistrations*>(self)); }

static int kvRegistrationsClear(PyObject* self) {
  auto* r = reinterpret_cast<KvRegistrations*>(self);
  kvEndRegistrations(r);
  r->native = nullptr;
  Py_CLEAR(r->manager);  // the manager may go here, closing its sensors
  return 0;
}

static void kvRegistrationsDealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  kvRegistrationsClear(self);
  auto* r = reinterpret_cast<KvRegistrations*>(self);
  auto& all = kvAllRegistrations();
  all.erase(std::remove(all.begin(), all.end(), r), all.end());
  delete r->entries;
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

static PyTypeObject* kvRegistrationsType() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(kvRegistrationsTraverse)},
                                  {Py_tp_finalize, reinterpret_cast<void*>(kvRegistrationsFinalize)},
                                  {Py_tp_clear, reinterpret_cast<void*>(kvRegistrationsClear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(kvRegistrationsDealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"ombrixzel_pc_sdk._KvRegistrations", sizeof(KvRegistrations), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  return type;
}

static KvRegistrations* kvNewRegistrations(PyObject* manager, KvZelConnectionManager* native) {
  PyTypeObject* type = kvRegistrationsType();
  if (!type) return nullptr;
  auto* r = PyObject_GC_New(KvRegistrations, type);
  if (!r) return nullptr;
  r->manager = manager;
  Py_XINCREF(manager);
  r->native = native;
  r->closing = 0;
  r->entries = new (std::nothrow) std::vector<KvHeld*>();
  try {
    if (!r->entries) throw std::bad_alloc();
    kvAllRegistrations().push_back(r);
  } catch (const std::bad_alloc&) {
    Py_DECREF(r);
    PyErr_NoMemory();
    return nullptr;
  }
  PyObject_GC_Track(r);
  return r;
}

// Borrowed: the loose set lives as long as the module.
static KvRegistrations* kvLooseRegistrations() {
  static KvRegistrations* loose = kvNewRegistrations(nullptr, nullptr);
  return loose;
}

// The registrations of the manager behind proxy (a manager, or a device that holds its manager),
// made on first use; borrowed, or null with a Python error set.
static KvRegistrations* kvRegistrationsOf(PyObject* proxy) {
  static PyObject* attribute = PyUnicode_InternFromString("_kvHandlers");
  static PyObject* managerAttribute = PyUnicode_InternFromString("_kvManager");
  if (!attribute || !managerAttribute) return nullptr;
  PyObject* managerProxy = proxy;
  void* native = nullptr;
  if (!SWIG_IsOK(SWIG_ConvertPtr(proxy, &native, SWIGTYPE_p_KvZelConnectionManager, 0))) {
    PyObject** dict = _PyObject_GetDictPtr(proxy);
    managerProxy = dict && *dict ? PyDict_GetItem(*dict, managerAttribute) : nullptr;
    if (!managerProxy || !SWIG_IsOK(SWIG_ConvertPtr(managerProxy, &native, SWIGTYPE_p_KvZelConnectionManager, 0)))
      return kvLooseRegistrations();
  }
  PyObject** dict = _PyObject_GetDictPtr(managerProxy);
  if (!dict) return kvLooseRegistrations();
  if (*dict)
    if (PyObject* held = PyDict_GetItem(*dict, attribute)) return reinterpret_cast<KvRegistrations*>(held);
  SwigPyObject* self = SWIG_Python_GetSwigThis(managerProxy);
  KvRegistrations* made = kvNewRegistrations(reinterpret_cast<PyObject*>(self), static_cast<KvZelConnectionManager*>(native));
  if (!made) return nullptr;
  const int stored = PyObject_SetAttr(managerProxy, attribute, reinterpret_cast<PyObject*>(made));
  Py_DECREF(made);
  return stored == 0 ? made : nullptr;
}

// The manager is being destroyed through its proxy: its destruction ends its registrations, and
// nothing may end them through it afterwards.
static void kvManagerGoing(KvZelConnectionManager* manager) {
  for (KvRegistrations* r : kvAllRegistrations())
    if (r->native == manager) r->native = nullptr;
}

namespace {

KvZelCallback* kvHandlerArgument(PyObject* object, const char* method) {
  void* p = nullptr;
  if (!SWIG_IsOK(SWIG_ConvertPtr(object, &p, SWIGTYPE_p_KvZelCallback, 0)) || !p) {
    PyErr_Format(PyExc_TypeError, "in method '%s', argument 2 of type 'KvZelCallback *'", method);
    return nullptr;
  }
  return static_cast<KvZelCallback*>(p);
}

// Managers made from Python, so that they can all be closed before the interpreter shuts down: a
// sensor thread still delivering then would be ended by it in the middle of a handler. Each is
// owned by shares: the list's, while its proxy lives, and the exit hook's, while the hook works on
// it. Whoever drops the last share deletes the manager (closing its ports, ending its
// registrations), so nothing waits for the hook: a manager whose proxy goes while the hook works on
// it (on any thread, the hook's own included, where ending a registration drops the last reference
// to a handler that held the manager) is deleted by the hook when it lets go. A manager being
// deleted on another thread (closing, handlers called) counts among the native callers that the
// exit hook waits for (interpreterlock.h), or its handlers would run into the interpreter's shutdown.
// Never destroyed: static teardown would delete the managers left in it (those whose proxies
// outlived the interpreter) and call into an interpreter that has shut down.
struct KvManagers {
  std::mutex mutex;
  std::vector<std::shared_ptr<KvZelConnectionManager>> list;
};
KvManagers& kvManagers() {
  static auto* const managers = new KvManagers;
  return *managers;
}

void kvRemember(KvZelConnectionManager* manager) {
  std::shared_ptr<KvZelConnectionManager> share(manager);  // deletes it if the list cannot take it
  KvManagers& m = kvManagers();
  const std::lock_guard<std::mutex> lock(m.mutex);
  m.list.push_back(std::move(share));
}

// The proxy of manager goes: its share leaves the list and is dropped, which deletes the manager
// unless the exit hook holds it.
void kvDropManager(KvZelConnectionManager* manager) {
  std::shared_ptr<KvZelConnectionManager> share;
  {
    KvManagers& m = kvManagers();
    const std::lock_guard<std::mutex> lock(m.mutex);
    const auto e = std::find_if(m.list.begin(), m.list.end(), [&](const auto& each) { return each.get() == manager; });
    if (e == m.list.end()) return;
    share = std::move(*e);
    m.list.erase(e);
  }
  const kvpython::NativeCall deleting;
  share.reset();
}
}  // namespace

// Exit hook (lock held): from here on no handler is registered any more (g_kvExiting); every
// manager stops calling Python handlers (they are removed, running deliveries finish), then closes
// its ports, which joins the sensor threads; then the managers whose proxies went meanwhile are
// deleted, and it waits for the native callers: managers that other threads are deleting, and the
// SDK's threads that end on their own (closed from their own callback) freeing their thread state.
// Handlers do not see the closing: the program is ending. Meanwhile the SDK gives back every
// registration's reference to its handler.
static PyObject* kvCloseManagersAtExit() {
  g_kvExiting = true;
  kvpython::g_exitThread.store(pthread_self());
  std::vector<std::shared_ptr<KvZelConnectionManager>> managers;
  {
    const std::lock_guard<std::mutex> lock(kvManagers().mutex);
    managers = kvManagers().list;
  }
  {
    KvReleaseInterpreter unlocked;
    for (const auto& m : managers) {
      KvZelConnectionManager_clearKvZelCallbackHandlers(m.get(), 1);
      try {
        m->close();
      } catch (const std::exception&) {
        // No handler is left to have thrown.
      }
    }
    managers.clear();
    kvpython::nativeCallers().waitForNone();
  }
  Py_RETURN_NONE;
}

// A close() of the manager behind a proxy, in flight for the guard's life: adds to the manager and
// its devices are refused meanwhile (kvRefusesRegistration). Made and ended with the lock held; a
// thread that the shutdown ends during the close leaves it marked, as nothing runs after.
class KvClosing {
 public:
  explicit KvClosing(PyObject* proxy) : m_r(kvRegistrationsOf(proxy)) {
    if (!m_r) return;
    Py_INCREF(m_r);
    ++m_r->closing;
  }
  ~KvClosing() {
    if (!m_r || kvpython::t_endedByShutdown) return;
    --m_r->closing;
    Py_DECREF(m_r);
  }
  KvClosing(const KvClosing&) = delete;
  KvClosing& operator=(const KvClosing&) = delete;
  explicit operator bool() const { return m_r != nullptr; }

 private:
  KvRegistrations* m_r;
};

// Managers a forked child inherited: their sensors and threads exist only in the parent. The child
// never closes them (no join, no wait), and a call on one, or on a device it hands out, raises.
static std::vector<const void*>& kvInheritedManagers() {
  static std::vector<const void*> inherited;
  return inherited;
}
static constexpr const char* kvInheritedText =
    "KvZelConnectionManager was made before this process forked: its sensors belong to the parent "
    "process, and a forked child cannot use it or its devices (make a new manager in the child)";
static bool kvInherited(const void* manager) {
  const auto& inherited = kvInheritedManagers();
  return !inherited.empty() && std::find(inherited.begin(), inherited.end(), manager) != inherited.end();
}
// Whether a device proxy holds an inherited manager (kvHoldManager).
static bool kvHoldsInheritedManager(PyObject* device) {
  if (kvInheritedManagers().empty() || !device || device == Py_None) return false;
  static PyObject* name = PyUnicode_InternFromString("_kvManager");
  PyObject** dict = _PyObject_GetDictPtr(device);
  PyObject* held = name && dict && *dict ? PyDict_GetItem(*dict, name) : nullptr;
  if (!held) return false;
  const Py_ssize_t n = PyTuple_Check(held) ? PyTuple_GET_SIZE(held) : 1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    void* p = nullptr;
    PyObject* m = PyTuple_Check(held) ? PyTuple_GET_ITEM(held, i) : held;
    if (SWIG_IsOK(SWIG_ConvertPtr(m, &p, SWIGTYPE_p_KvZelConnectionManager, 0)) && kvInherited(p)) return true;
  }
  return false;
}

// The module's fork rule (os.register_at_fork, lock held): before os.fork() the forking thread
// takes the module's locks that threads take without the interpreter lock (the managers list, the
// native callers, the view counts; none is held while another is taken or the interpreter lock is
// awaited), so a child finds them free and what they guard whole; both sides let them go after.
static PyObject* kvBeforeFork() {
  kvManagers().mutex.lock();
  kvpython::nativeCallers().mutex.lock();
  kvViewLock().lock();
  Py_RETURN_NONE;
}
static void kvUnlockAfterFork() {
  kvViewLock().unlock();
  kvpython::nativeCallers().mutex.unlock();
  kvManagers().mutex.unlock();
}
static PyObject* kvAfterForkInParent() {
  kvUnlockAfterFork();
  Py_RETURN_NONE;
}

// After os.fork() in the child (no other thread): the parent's other threads are gone, with
// whatever they held. The child forgets the managers, registrations and record marks it inherited,
// without joining or waiting for anything. The SDK never ends an inherited registration in the
// child, so its reference goes here; one whose last call ran on a vanished thread is never given
// back.
static PyObject* kvAfterForkInChild() {
  kvpython::nativeCallersAfterFork();
  auto& inherited = kvInheritedManagers();
  std::vector<std::shared_ptr<KvZelConnectionManager>>& managers = kvManagers().list;
  for (const auto& m : managers) inherited.push_back(m.get());
  new (&managers) std::vector<std::shared_ptr<KvZelConnectionManager>>();  // the shares are never dropped
  kvUnlockAfterFork();
  kvuse::CallUse::forgetOtherThreads();
  std::vector<PyObject*> dropped;
  for (KvRegistrations* r : kvAllRegistrations()) {
    if (r->native) inherited.push_back(r->native);
    r->native = nullptr;
    for (KvHeld* e : *r->entries) {
      dropped.push_back(e->handler);
      dropped.push_back(e->native);
      e->handler = e->native = nullptr;
      e->list = nullptr;
    }
    r->entries->clear();
  }
  for (PyObject* o : dropped) Py_XDECREF(o);
  Py_RETURN_NONE;
}

// Registration with a manager, a device or a USB device, from their Python methods (below). The
// handlers are added held (each add hands the SDK a reference, see KvHeld), so removing, clearing
// or replacing them never waits for their calls on other threads; this runs with the interpreter
// lock held throughout. The SDK's error for a device that is no longer valid becomes RuntimeError.
namespace {
struct KvOwner {
  enum Kind { Manager, Device, Usb } kind;
  void* native;
};

bool kvOwnerArgument(PyObject* proxy, const char* method, KvOwner& owner) {
  void* p = nullptr;
  if (SWIG_IsOK(SWIG_ConvertPtr(proxy, &p, SWIGTYPE_p_KvZelConnectionManager, 0)))
    owner = {KvOwner::Manager, p};
  else if (SWIG_IsOK(SWIG_ConvertPtr(proxy, &p, SWIGTYPE_p_KvZelDevice, 0)))
    owner = {KvOwner::Device, p};
  else if (SWIG_IsOK(SWIG_ConvertPtr(proxy, &p, SWIGTYPE_p_KvZelUsbDevice, 0)))
    owner = {KvOwner::Usb, p};
  else {
    PyErr_Format(PyExc_TypeError, "in method '%s', argument 1 of type 'KvZelConnectionManager, KvZelDevice or "
                 "KvZelUsbDevice'", method);
    return false;
  }
  if (!p) {
    PyErr_SetString(owner.kind == KvOwner::Manager ? PyExc_ValueError : PyExc_RuntimeError,
                    owner.kind == KvOwner::Manager ? "the KvZelConnectionManager was destroyed"
                                                   : "the device was used after the callback that handed it over returned");
    return false;
  }
  if ((owner.kind == KvOwner::Manager && kvInherited(p)) || (owner.kind != KvOwner::Manager && kvHoldsInheritedManager(proxy))) {
    PyErr_SetString(PyExc_RuntimeError, kvInheritedText);
    return false;
  }
  return true;
}

void kvSdkAdd(const KvOwner& o, KvZelCallback* h, int chain, KvHeld* held) {
  switch (o.kind) {
    case KvOwner::Manager:
      KvZelConnectionManager_addKvZelCallbackHandlerHeld(static_cast<KvZelConnectionManager*>(o.native), h, chain,
                                                         kvReleaseHeld, held);
      return;
    case KvOwner::Device:
      KvZelDevice_addKvZelCallbackHandlerHeld(static_cast<KvZelDevice*>(o.native), h, chain, kvReleaseHeld, held);
      return;
    case KvOwner::Usb:
      KvZelUsbDevice_addKvZelCallbackHandlerHeld(static_cast<KvZelUsbDevice*>(o.native), h, chain, kvReleaseHeld, held);
      return;
  }
}

void kvSdkRemove(const KvOwner& o, KvZelCallback* h, int chain) {
  switch (o.kind) {
    case KvOwner::Manager:
      KvZelConnectionManager_removeKvZelCallbackHandler(static_cast<KvZelConnectionManager*>(o.native), h, chain);
      return;
    case KvOwner::Device: KvZelDevice_removeKvZelCallbackHandler(static_cast<KvZelDevice*>(o.native), h, chain); return;
    case KvOwner::Usb: KvZelUsbDevice_removeKvZelCallbackHandler(static_cast<KvZelUsbDevice*>(o.native), h, chain); return;
  }
}

void kvSdkClear(const KvOwner& o, int chain) {
  switch (o.kind) {
    case KvOwner::Manager:
      KvZelConnectionManager_clearKvZelCallbackHandlers(static_cast<KvZelConnectionManager*>(o.native), chain);
      return;
    case KvOwner::Device: KvZelDevice_clearKvZelCallbackHandlers(static_cast<KvZelDevice*>(o.native), chain); return;
    case KvOwner::Usb: KvZelUsbDevice_clearKvZelCallbackHandlers(static_cast<KvZelUsbDevice*>(o.native), chain); return;
  }
}

// Runs a change of registrations, its C++ error as RuntimeError (see above).
template <typename Change>
PyObject* kvSdkChange(Change&& change) {
  try {
    change();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}
}  // namespace

static PyObject* kvAddHandler(PyObject*, PyObject* args) {
  PyObject *proxy = nullptr, *object = nullptr;
  int chain = 1;
  if (!PyArg_ParseTuple(args, "OO|p:addKvZelCallbackHandler", &proxy, &object, &chain)) return nullptr;
  KvOwner o;
  if (!kvOwnerArgument(proxy, "addKvZelCallbackHandler", o)) return nullptr;
  KvZelCallback* h = kvHandlerArgument(object, "addKvZelCallbackHandler");
  KvRegistrations* r = h ? kvRegistrationsOf(proxy) : nullptr;
  if (!r || kvRefusesRegistration(r)) return nullptr;
  PyObject* native = reinterpret_cast<PyObject*>(SWIG_Python_GetSwigThis(object));
  auto* held = new (std::nothrow) KvHeld{object, native, r};
  try {
    if (!held) throw std::bad_alloc();
    r->entries->push_back(held);
  } catch (const std::bad_alloc&) {
    delete held;
    return PyErr_NoMemory();
  }
  Py_INCREF(object);
  Py_XINCREF(native);
  kvpython::nativeCallers().enter();  // until the SDK gives it back (kvReleaseHeld)
  return kvSdkChange([&] { kvSdkAdd(o, h, chain, held); });  // from here on the SDK gives it back
}

static PyObject* kvRemoveHandler(PyObject*, PyObject* args) {
  PyObject *proxy = nullptr, *object = nullptr;
  int chain = 1;
  if (!PyArg_ParseTuple(args, "OO|p:removeKvZelCallbackHandler", &proxy, &object, &chain)) return nullptr;
  KvOwner o;
  if (!kvOwnerArgument(proxy, "removeKvZelCallbackHandler", o)) return nullptr;
  KvZelCallback* h = kvHandlerArgument(object, "removeKvZelCallbackHandler");
  if (!h) return nullptr;
  return kvSdkChange([&] { kvSdkRemove(o, h, chain); });
}

static PyObject* kvClearHandlers(PyObject*, PyObject* args) {
  PyObject* proxy = nullptr;
  int chain = 1;
  if (!PyArg_ParseTuple(args, "O|p:clearKvZelCallbackHandlers", &proxy, &chain)) return nullptr;
  KvOwner o;
  if (!kvOwnerArgument(proxy, "clearKvZelCallbackHandlers", o)) return nullptr;
  return kvSdkChange([&] { kvSdkClear(o, chain); });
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
// the call; texts are copies that Python owns.
%define KV_LENT_ARGUMENT(TYPE, KIND)
%typemap(directorin, noblock=1) TYPE {
  $input = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, 0);
  KvLoan kvLoan_$1_name($input, KvLent::KIND);
}
%enddef
KV_LENT_ARGUMENT(KvZelDevice*, Device)
KV_LENT_ARGUMENT(KvZelUsbDevice*, Device)
KV_LENT_ARGUMENT(const KvDataPacket*, Packet)
KV_LENT_ARGUMENT(const KvPortInfo*, Port)
%typemap(directorin, noblock=1) const KvString* {
  $input = SWIG_NewPointerObj($1 ? new KvString(*$1) : nullptr, $descriptor, SWIG_POINTER_OWN);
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
  kvEpoch = kvDestroyEpoch();
  (void)kvProxy;  // read only by the check typemaps of the types that use them
  (void)kvEpoch;
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp && $input == Py_None) {
    SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum of type '$type': None has no members");
  } else if (!argp) {
    SWIG_exception_fail(SWIG_RuntimeError, "$1_basetype used after the callback that handed it over returned");
  } else if (kvHoldsInheritedManager($input)) {
    SWIG_exception_fail(SWIG_RuntimeError, kvInheritedText);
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
// released); afterwards no handler registered with it is called any more, and the SDK has given
// back its registrations' references to their handlers. While the exit hook works on the manager,
// the hook does that once it is done (kvDropManager). Declared ahead of the class, or the header's
// own destructor would take its place.
%exception KvZelConnectionManager::KvZelConnectionManager() {
  try {
    const kvuse::CallUse kvUse;  // like every wrapper: it marks what the typemaps asked for
    $action
    kvRemember(result);
  }
  KV_CATCH_SEQUENCE
}
// No handler is registered with the manager or its devices while it closes (KvClosing).
%exception KvZelConnectionManager::close() {
  {
    const KvClosing kvClosing(swig_obj[0]);
    if (!kvClosing) SWIG_fail;
    try {
      const kvuse::CallUse kvUse;
      $action
    }
    KV_CATCH_SEQUENCE
  }
}
%extend KvZelConnectionManager {
  ~KvZelConnectionManager() {
    {
      const KvAcquireInterpreter gil;
      if (kvInherited($self)) return;  // the parent's, in a forked child: left as it is
      kvManagerGoing($self);
    }
    // Deleting it gives back the references of its registrations (kvReleaseHeld), each taking the
    // lock on the thread that ends it.
    kvDropManager($self);
  }
}
// A forked child's inherited managers refuse every use (kvAfterForkInChild).
%typemap(check, noblock=1) KvZelConnectionManager *self, const KvZelConnectionManager *self {
  if (!kvDestroying$argnum && kvInherited($1)) {
    SWIG_exception_fail(SWIG_RuntimeError, kvInheritedText);
  }
}
%include "zelsdk/kvzelconnectionmanager.h"

%native(_kvAddHandler) PyObject* kvAddHandler(PyObject*, PyObject*);
%native(_kvRemoveHandler) PyObject* kvRemoveHandler(PyObject*, PyObject*);
%native(_kvClearHandlers) PyObject* kvClearHandlers(PyObject*, PyObject*);
%feature("nothread") kvBeforeFork;
%rename(_kvBeforeFork) kvBeforeFork;
PyObject* kvBeforeFork();
%feature("nothread") kvAfterForkInParent;
%rename(_kvAfterForkInParent) kvAfterForkInParent;
PyObject* kvAfterForkInParent();
%feature("nothread") kvAfterForkInChild;
%rename(_kvAfterForkInChild) kvAfterForkInChild;
PyObject* kvAfterForkInChild();

%feature("nothread") kvCloseManagersAtExit;
%rename(_kvCloseManagersAtExit) kvCloseManagersAtExit;
PyObject* kvCloseManagersAtExit();

%pythoncode %{
# Registration of handlers, the same for the manager and the devices: each registration holds its
# handler until the SDK gives it back after the last call through it, so the SDK never calls a
# freed one.
def _kv_add_handler(self, handler, chain=True):
    return _kvAddHandler(self, handler, chain)


def _kv_remove_handler(self, handler, chain=True):
    return _kvRemoveHandler(self, handler, chain)


def _kv_clear_handlers(self, chain=True):
    return _kvClearHandlers(self, chain)


for _kv_cls in (KvZelConnectionManager, KvZelDevice, KvZelUsbDevice):
    _kv_cls.addKvZelCallbackHandler = _kv_add_handler
    _kv_cls.removeKvZelCallbackHandler = _kv_remove_handler
    _kv_cls.clearKvZelCallbackHandlers = _kv_clear_handlers
del _kv_cls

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
# which were registered later and run first). The native functions themselves are registered: a
# signal that lands as an exit function starts is raised at a Python function's first instruction,
# which would skip the hook.
import atexit as _atexit
_atexit.register(_ombrixzel_pc_sdk_py310_64._kvCloseManagersAtExit)

# A forked child forgets the sensors it inherited rather than closing them at its exit.
import os as _os
_os.register_at_fork(before=_ombrixzel_pc_sdk_py310_64._kvBeforeFork,
                     after_in_parent=_ombrixzel_pc_sdk_py310_64._kvAfterForkInParent,
                     after_in_child=_ombrixzel_pc_sdk_py310_64._kvAfterForkInChild)
%}
