// The interpreter lock for threads that Python did not start (runtime workers, blocking-pool
// threads).
//
// Once interpreter finalisation has begun, Python ends every foreign thread that asks for the
// lock with pthread_exit; unwinding C++ frames that way ends in std::terminate. So every such
// entry goes through a gate: an atexit hook (run before finalisation starts) closes the gate
// and waits, without the interpreter lock, until every thread inside has left. After that,
// `GateGil` reports failure and the caller skips its Python work (and leaks the references it
// would have released: the process is ending). An awaitable called once the gate is closed
// could never be completed, so it raises at the call instead.
//
// A foreign thread keeps the Python thread state of its first entry until the thread ends, so
// later entries only take the lock.
#pragma once

#include "python/py.hpp"

namespace restiva_sdk::python {

// Registers the atexit hook once per process. REQUIRES: the interpreter lock.
// Returns false with a Python error set when the hook cannot be registered.
bool install_gil_gate();

// Whether the atexit hook has closed the gate. Any thread.
bool gil_gate_closed();

// The RuntimeError text of an awaitable called once the gate is closed.
inline constexpr const char* GATE_CLOSED_TEXT = "The interpreter is exiting: restiva_sdk starts no new operation";

// Takes the interpreter lock through the gate for a scope; usable from any thread, also one
// that holds the lock already.
class GateGil {
 public:
  GateGil();
  ~GateGil();
  GateGil(const GateGil&) = delete;
  GateGil& operator=(const GateGil&) = delete;

  // False when the gate is closed: the lock was not taken and Python must not be touched.
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
  PyGILState_STATE state_{};
};

}  // namespace restiva_sdk::python
