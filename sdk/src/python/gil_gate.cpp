#include "python/gil_gate.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "foundation/runtime.hpp"

namespace restiva_sdk::python {
namespace {

// The gate's lock is only ever held for a counter update, never while waiting for the
// interpreter lock, so a thread holding the interpreter lock may take it.
struct Gate {
  std::mutex mutex;
  std::condition_variable left;
  int inside = 0;
  bool closed = false;
};

Gate& gate() {
  static Gate* value = new Gate;
  return *value;
}

PyObject* close_gate(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.closed = true;
  }
  // Threads inside may be waiting for the interpreter lock that this thread holds. One that
  // is still inside at the end of the wait is inside host code that does not return.
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock lock(g.mutex);
  g.left.wait_for(lock, qv_ble_core::EXIT_WAIT, [&g] { return g.inside == 0; });
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef CLOSE_GATE = {"_close_gil_gate", close_gate, METH_NOARGS, nullptr};

bool enter_gate() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.closed) return false;
  ++g.inside;
  return true;
}

void leave_gate() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    --g.inside;
  }
  g.left.notify_all();
}

// A thread that Python did not start keeps the Python thread state of its first entry until it
// ends: one more level of PyGILState_Ensure that only the thread's end gives back. Each later
// entry then only takes the lock, where a thread state made and destroyed per entry would cost
// allocations and a new frame stack (mmap and munmap, with its TLB shootdown) every time. During
// finalisation the state is left alone: the interpreter frees it.
class PinnedThreadState {
 public:
  void pin() {
    state_ = PyGILState_Ensure();  // REQUIRES: the lock is held: only adds a level
    pinned_ = true;
  }
  ~PinnedThreadState() {
    if (!pinned_ || !enter_gate()) return;
    const PyGILState_STATE held = PyGILState_Ensure();
    PyGILState_Release(state_);  // the pin's level; the lock stays
    PyGILState_Release(held);    // the last level: the thread state goes, and the lock with it
    leave_gate();
  }

 private:
  bool pinned_ = false;
  PyGILState_STATE state_{};
};

thread_local PinnedThreadState t_pinned;

}  // namespace

bool install_gil_gate() {
  static bool installed = false;  // guarded by the interpreter lock
  if (installed) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&CLOSE_GATE, nullptr));
  if (!hook) return false;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  installed = true;
  return true;
}

void park_for_good() {
  for (;;) pause();
}

bool gil_gate_closed() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.closed;
}

GateGil::GateGil() {
  if (!enter_gate()) return;
  entered_ = true;
  const bool first_entry = PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (first_entry) t_pinned.pin();
}

GateGil::~GateGil() {
  if (!entered_) return;
  PyGILState_Release(state_);
  leave_gate();
}

}  // namespace restiva_sdk::python
