#include "python/bridge.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "python/enums.hpp"
#include "python/gil_gate.hpp"

namespace restiva_sdk::python {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// ---- cancel signal ---------------------------------------------------------------------------

// A one-shot signal without a value. The done callback holds the sending end; the running task
// watches it until it ends.
class CancelSignal {
 public:
  void send() {
    std::function<void()> watcher;
    {
      std::lock_guard lock(mutex_);
      if (sent_) return;
      sent_ = true;
      watcher = std::move(watcher_);
    }
    if (watcher) watcher();
  }
  void watch(std::function<void()> watcher) {
    {
      std::lock_guard lock(mutex_);
      if (!sent_) {
        watcher_ = std::move(watcher);
        return;
      }
    }
    watcher();
  }
  void stop_watching() {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(watcher_);
  }

 private:
  std::mutex mutex_;
  bool sent_ = false;
  std::function<void()> watcher_;
};

// ---- the running task and its task locals ----------------------------------------------------

// Python references owned by one awaitable call, released by its completion under the lock.
struct PyRefs {
  PyObject* future = nullptr;
  PyObject* loop = nullptr;
  PyObject* context = nullptr;
};

struct BridgeTask {
  explicit BridgeTask(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal abort;  // emitted on `strand` only
  bool finished = false;            // read and written on `strand` only
  PyObject* loop = nullptr;         // task locals, borrowed from the call's PyRefs
  PyObject* context = nullptr;
};

// The tasks whose operation runs now, to find the task locals of a step that calls an
// awaitable (a host callback invoked inline). The mutex is never held while waiting for the
// interpreter lock.
struct LiveTasks {
  std::mutex mutex;
  std::vector<BridgeTask*> tasks;
};

LiveTasks& live_tasks() {
  static LiveTasks* value = new LiveTasks;
  return *value;
}

void add_live(BridgeTask* task) {
  auto& live = live_tasks();
  std::lock_guard lock(live.mutex);
  live.tasks.push_back(task);
}

void remove_live(BridgeTask* task) {
  auto& live = live_tasks();
  std::lock_guard lock(live.mutex);
  std::erase(live.tasks, task);
}

// The task locals of the operation whose step runs on this thread, as new references.
// REQUIRES: the interpreter lock (a task's references are released only under it, after the
// task has left the list).
std::optional<std::pair<Ref, Ref>> locals_of_running_step() {
  if (!qv_ble_core::Runtime::current()) return std::nullopt;  // a host thread: no step runs here
  auto& live = live_tasks();
  std::lock_guard lock(live.mutex);
  for (BridgeTask* task : live.tasks) {
    if (task->strand.running_in_this_thread()) return std::pair{Ref::borrow(task->loop), Ref::borrow(task->context)};
  }
  return std::nullopt;
}

// ---- Python helpers looked up once ----------------------------------------------------------

struct PyFunctions {
  Ref get_running_loop;
  Ref copy_context;
  Ref completer;
  Ref empty_kwargs_context_none;  // {"context": None}
};

PyObject* complete_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyMethodDef COMPLETER = {"_complete_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete_on_loop)),
                         METH_FASTCALL, nullptr};

// Null with the Python error set on failure; a later call tries again.
const PyFunctions* py_functions() {
  static PyFunctions* value = nullptr;  // guarded by the interpreter lock
  if (value) return value;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  Ref contextvars = asyncio ? Ref::steal(PyImport_ImportModule("contextvars")) : Ref();
  if (!contextvars) return nullptr;
  PyFunctions f;
  f.get_running_loop = Ref::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  if (!f.get_running_loop) return nullptr;
  f.copy_context = Ref::steal(PyObject_GetAttrString(contextvars.get(), "copy_context"));
  if (!f.copy_context) return nullptr;
  f.completer = Ref::steal(PyCFunction_New(&COMPLETER, nullptr));
  if (!f.completer) return nullptr;
  f.empty_kwargs_context_none = Ref::steal(Py_BuildValue("{s:O}", "context", Py_None));
  if (!f.empty_kwargs_context_none) return nullptr;
  value = new PyFunctions(std::move(f));
  return value;
}

// Whether `future` is cancelled; a failure is printed and counts as not cancelled.
bool is_cancelled(PyObject* future) {
  Ref answer = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!answer) {
    PyErr_PrintEx(0);
    return false;
  }
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) {
    PyErr_PrintEx(0);
    return false;
  }
  return truth == 1;
}

// ---- completion ------------------------------------------------------------------------------

// On the loop's thread: (future, method, value) -> method(value) unless the future was cancelled.
PyObject* complete_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "_complete_future expects (future, method, value)");
    return nullptr;
  }
  if (is_cancelled(args[0])) Py_RETURN_NONE;
  Ref done = Ref::steal(PyObject_CallOneArg(args[1], args[2]));
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

// The Python value of an outcome (new reference); for an error, the exception object.
Ref to_python(const Outcome& outcome, bool& is_error) {
  is_error = false;
  return std::visit(
      [&is_error](const auto& v) -> Ref {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, restiva::Error>) {
          is_error = true;
          Ref text = Ref::steal(PyUnicode_FromStringAndSize(v.message.data(), static_cast<Py_ssize_t>(v.message.size())));
          return text ? Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get())) : Ref();
        } else if constexpr (std::is_same_v<V, Unit>) {
          return Ref::steal(PyTuple_New(0));
        } else if constexpr (std::is_same_v<V, std::string>) {
          return Ref::steal(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
        } else if constexpr (std::is_same_v<V, model::ContactState>) {
          return contact_state_object(static_cast<std::uint8_t>(v));
        } else if constexpr (std::is_same_v<V, bool>) {
          return Ref::borrow(v ? Py_True : Py_False);
        } else {
          return Ref::steal(PyLong_FromUnsignedLong(v));
        }
      },
      outcome);
}

// On a blocking-pool thread: converts the outcome and schedules the completion on the loop.
void complete(PyRefs refs, Outcome outcome) {
  GateGil gil;
  if (!gil) return;  // the interpreter is shutting down: the references are left alone
  Ref future = Ref::steal(refs.future);
  Ref loop = Ref::steal(refs.loop);
  Ref context = Ref::steal(refs.context);
  if (is_cancelled(future.get())) return;
  bool is_error = false;
  Ref value = to_python(outcome, is_error);
  Ref method = value ? Ref::steal(PyObject_GetAttrString(future.get(), is_error ? "set_exception" : "set_result"))
                     : Ref();
  const PyFunctions* f = py_functions();
  Ref schedule = method && f ? Ref::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe")) : Ref();
  if (schedule) {
    Ref args = Ref::steal(PyTuple_Pack(4, f->completer.get(), future.get(), method.get(), value.get()));
    Ref handle = args ? Ref::steal(PyObject_Call(schedule.get(), args.get(), f->empty_kwargs_context_none.get()))
                      : Ref();
    if (handle) return;
  }
  PyErr_PrintEx(0);  // the future stays pending
}

// The outcome of a task that ended by an exception: nothing for an abort (the future was
// cancelled), else the failure as an error so that the future does not hang.
std::optional<Outcome> outcome_of_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return std::nullopt;
    return Outcome{restiva::make_error("task failed: {}", e.what())};
  } catch (const std::exception& e) {
    return Outcome{restiva::make_error("task failed: {}", e.what())};
  } catch (...) {
    return Outcome{restiva::Error{"task failed: unknown exception"}};
  }
}

// ---- done callback ---------------------------------------------------------------------------

constexpr const char* CANCEL_CAPSULE = "restiva_sdk.cancel_signal";

std::shared_ptr<CancelSignal>* signal_of(PyObject* capsule) {
  return static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, CANCEL_CAPSULE));
}

void free_cancel_capsule(PyObject* capsule) { delete signal_of(capsule); }

// On the loop's thread once the future is done: sends the cancel signal if it was cancelled.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  if (is_cancelled(future)) (*signal_of(capsule))->send();
  Py_RETURN_NONE;
}

PyMethodDef DONE_CALLBACK = {"_on_future_done", on_future_done, METH_O, nullptr};

Ref make_done_callback(std::shared_ptr<CancelSignal> signal) {
  auto* held = new std::shared_ptr<CancelSignal>(std::move(signal));
  Ref capsule = Ref::steal(PyCapsule_New(held, CANCEL_CAPSULE, free_cancel_capsule));
  if (!capsule) {
    delete held;
    return {};
  }
  return Ref::steal(PyCFunction_New(&DONE_CALLBACK, capsule.get()));
}

// ---- spawning --------------------------------------------------------------------------------

void spawn(qv_ble_core::Runtime& runtime, Operation operation, PyRefs refs, std::shared_ptr<CancelSignal> signal) {
  auto task = std::make_shared<BridgeTask>(asio::make_strand(runtime.executor()));
  task->loop = refs.loop;
  task->context = refs.context;
  add_live(task.get());

  auto on_end = [task, signal, refs, runtime = &runtime](std::exception_ptr error, Outcome outcome) mutable {
    task->finished = true;
    remove_live(task.get());
    signal->stop_watching();
    std::optional<Outcome> result = error ? outcome_of_failure(error) : std::optional<Outcome>(std::move(outcome));
    // An aborted operation still hands its references back under the interpreter lock.
    if (!result) result.emplace(restiva::Error{"unreachable"});
    runtime->run_blocking([refs, result = std::move(*result)]() mutable { complete(refs, std::move(result)); });
  };
  auto abort_on_cancel = [task] {
    asio::post(task->strand, [task] {
      if (!task->finished) task->abort.emit(asio::cancellation_type::terminal);
    });
  };
  signal->watch(abort_on_cancel);
  // Started from the task's own strand: co_spawn runs the first step inline on the calling
  // thread when that thread already runs the runtime (a callback invoked by another operation,
  // which holds the interpreter lock).
  auto start = [task, operation = std::move(operation), on_end = std::move(on_end)]() mutable {
    asio::co_spawn(task->strand, std::move(operation),
                   asio::bind_cancellation_slot(task->abort.slot(), std::move(on_end)));
  };
  asio::post(task->strand, std::move(start));
}

}  // namespace

qv_ble_core::Runtime* bridge_runtime() {
  struct Built {
    qv_ble_core::Runtime* runtime = nullptr;
    std::string error;
  };
  static Built* built = [] {
    auto* b = new Built;
    try {
      b->runtime = new qv_ble_core::Runtime(qv_ble_core::Runtime::Options{.name = "bridge"});
    } catch (const std::exception& e) {
      b->error = e.what();
    }
    return b;
  }();
  if (!built->runtime) PyErr_Format(PyExc_RuntimeError, "Unable to build the bridge runtime: %s", built->error.c_str());
  return built->runtime;
}

PyObject* awaitable_from_operation(Operation operation) {
  if (!install_gil_gate()) return nullptr;
  const PyFunctions* f = py_functions();
  if (!f) return nullptr;

  Ref loop, context;
  if (auto locals = locals_of_running_step()) {
    std::tie(loop, context) = std::move(*locals);
  } else {
    loop = Ref::steal(PyObject_CallNoArgs(f->get_running_loop.get()));
    if (!loop) return nullptr;
    context = Ref::steal(PyObject_CallNoArgs(f->copy_context.get()));
    if (!context) return nullptr;
  }

  auto signal = std::make_shared<CancelSignal>();
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  Ref done_callback = make_done_callback(signal);
  if (!done_callback) return nullptr;
  Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", done_callback.get()));
  if (!added) return nullptr;

  qv_ble_core::Runtime* runtime = bridge_runtime();
  if (!runtime) return nullptr;
  Ref result = future;
  spawn(*runtime, std::move(operation), PyRefs{future.release(), loop.release(), context.release()}, std::move(signal));
  return result.release();
}

}  // namespace restiva_sdk::python
