// A thin RAII layer over the CPython C API: owned references and the interpreter-lock release.
// Threads that Python did not start take the lock through the exit gate (gil_gate.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <memory>
#include <utility>

namespace restiva_sdk::python {

// An owned (strong) reference; null means "no object" or "a Python error is set".
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) : o_(other.o_) { Py_XINCREF(o_); }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// Takes the pending exception out of the interpreter, normalised, with its traceback attached;
// null when none is pending.
inline Ref take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(traceback);
  return Ref::steal(value);
}

// Lets other threads run Python for a scope; the caller must hold the interpreter lock.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Process-wide values built under the interpreter lock, such as class objects: threads that
// find none may each build one, the first one stored is kept for the life of the process and
// the others are discarded. `build` returns a std::unique_ptr<T>, null with a Python error set.
template <class T, class Build>
T* build_once(std::atomic<T*>& slot, Build&& build) {
  if (T* kept = slot.load(std::memory_order_acquire)) return kept;
  std::unique_ptr<T> built = build();
  if (!built) return nullptr;
  T* expected = nullptr;
  if (slot.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return built.release();
  return expected;
}

// A new class from `spec` (type name "builtins.<Name>", so its __module__ reads "builtins").
// A doc slot that starts with a text signature ("Name(value)\n--\n\n") gives the class that
// signature and an empty docstring.
inline Ref new_class(PyType_Spec& spec) { return Ref::steal(PyType_FromSpec(&spec)); }

// Makes the class's attributes read-only from Python; call once its class attributes are set.
inline void seal_class(PyObject* type) {
  reinterpret_cast<PyTypeObject*>(type)->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
}

}  // namespace restiva_sdk::python
