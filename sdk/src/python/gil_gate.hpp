// The interpreter lock for threads that Python did not start (runtime workers, blocking-pool
// threads).
//
// Once interpreter finalisation has begun, Python ends every foreign thread that asks for the
// lock with pthread_exit; unwinding C++ frames that way ends in std::terminate. So every such
// entry goes through a gate: an atexit hook (run before finalisation starts) closes the gate
// and waits, without the interpreter lock, until every thread inside has left, EXIT_WAIT at
// most: a host callback that never returns must not keep the process from ending. After that,
// `GateGil` reports failure and the caller skips its Python work (and leaks the references it
// would have released: the process is ending). An awaitable called once the gate is closed
// could never be completed, so it raises at the call instead.
//
// A thread still inside when the wait ends is inside host code (a callback, a logging
// handler), reached through `call_host`: see there for what happens when it comes back.
//
// A foreign thread keeps the Python thread state of its first entry until the thread ends, so
// later entries only take the lock.
#pragma once

#include <cxxabi.h>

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

// Calls host code inside a GateGil scope: `call` is one call of the C API (PyObject_Call, a
// method call) that returns a new reference or null, and owns nothing that needs destroying.
// Host code may let go of the interpreter lock and ask for it again. If it asks after the
// exit hook stopped waiting for it and finalisation has begun, the interpreter ends the thread
// with pthread_exit, whose unwinding would go on through the C++ frames above: destructors
// that touch Python without the lock, noexcept frames and the catch-alls of the runtime's
// tasks, each fatal. The unwinding stops here instead and the thread stays parked for good:
// it holds neither the interpreter lock nor anything the exit waits for, and the process's
// end takes it.
[[noreturn]] void park_for_good();

template <class Call>
PyObject* call_host(Call&& call) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    park_for_good();
  }
}

}  // namespace restiva_sdk::python
