#include "python/gil_gate.hpp"

#include <condition_variable>
#include <mutex>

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
  // Threads inside may be waiting for the interpreter lock that this thread holds.
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock lock(g.mutex);
  g.left.wait(lock, [&g] { return g.inside == 0; });
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef CLOSE_GATE = {"_close_gil_gate", close_gate, METH_NOARGS, nullptr};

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

bool gil_gate_closed() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.closed;
}

GateGil::GateGil() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (g.closed) return;
    ++g.inside;
  }
  entered_ = true;
  state_ = PyGILState_Ensure();
}

GateGil::~GateGil() {
  if (!entered_) return;
  PyGILState_Release(state_);
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    --g.inside;
  }
  g.left.notify_all();
}

}  // namespace restiva_sdk::python
