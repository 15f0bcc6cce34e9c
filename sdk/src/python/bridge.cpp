#include "python/bridge.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "python/enums.hpp"
#include "python/gil_gate.hpp"

namespace restiva_sdk::python {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// ---- the running task and its task locals ----------------------------------------------------

}  // namespace

// Owned references, released with the interpreter lock (left alone once the exit gate is closed).
struct StepLocals::Refs {
  Refs(PyObject* l, PyObject* c) : loop(l), context(c) {}
  ~Refs() {
    GateGil gil;
    if (!gil) return;
    Py_DECREF(loop);
    Py_DECREF(context);
  }
  Refs(const Refs&) = delete;
  Refs& operator=(const Refs&) = delete;

  PyObject* const loop;
  PyObject* const context;
};

namespace {

// Python references owned by one awaitable call, released by its completion under the lock.
struct PyRefs {
  PyObject* future = nullptr;
  std::shared_ptr<const StepLocals::Refs> locals;  // also held by the reports its steps queued
};

// One awaitable call's task. Shared by the live list (until the task ends), the completion
// handler of its coroutine, the completion job and a pending abort; the future's done callback
// holds it weakly (the task owns the future: no cycle).
struct BridgeTask {
  explicit BridgeTask(qv_ble_core::Runtime& r) : runtime(r), strand(asio::make_strand(r.executor())) {}
  qv_ble_core::Runtime& runtime;
  Strand strand;
  asio::cancellation_signal abort;  // emitted on `strand` only
  bool ended = false;               // read and written on `strand` only
  bool cancelled_by_host = false;   // read and written on `strand` only
  PyRefs refs;  // set before the task starts; read by locals_of_running_step; released by complete()
};
using TaskPtr = std::shared_ptr<BridgeTask>;

// The tasks whose operation runs now, to find the task locals of a step that calls an
// awaitable (a host callback invoked inline). The mutex is never held while waiting for the
// interpreter lock.
struct LiveTasks {
  std::mutex mutex;
  std::vector<TaskPtr> tasks;
};

LiveTasks& live_tasks() {
  static LiveTasks* value = new LiveTasks;
  return *value;
}

void add_live(TaskPtr task) {
  auto& live = live_tasks();
  std::lock_guard lock(live.mutex);
  live.tasks.push_back(std::move(task));
}

void remove_live(const BridgeTask* task) {
  auto& live = live_tasks();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.tasks, [task](const TaskPtr& t) { return t.get() == task; });
}

// The task locals of the operation whose step runs on this thread (a task leaves the list
// before its references are released). Any thread, without the interpreter lock.
std::shared_ptr<const StepLocals::Refs> running_step_refs() {
  if (!qv_ble_core::Runtime::current()) return nullptr;  // a host thread: no step runs here
  auto& live = live_tasks();
  std::lock_guard lock(live.mutex);
  for (const TaskPtr& task : live.tasks) {
    if (task->strand.running_in_this_thread()) return task->refs.locals;
  }
  return nullptr;
}

// The locals made visible on this thread by a delivery from a queue (StepLocals::Visible).
thread_local const StepLocals::Refs* t_visible_locals = nullptr;

// The task locals an awaitable called on this thread takes, as new references: those of a
// delivery in progress, else those of the step running here. REQUIRES: the interpreter lock.
std::optional<std::pair<Ref, Ref>> locals_of_running_step() {
  std::shared_ptr<const StepLocals::Refs> step;
  const StepLocals::Refs* refs = t_visible_locals;
  if (!refs) refs = (step = running_step_refs()).get();
  if (!refs) return std::nullopt;
  return std::pair{Ref::borrow(refs->loop), Ref::borrow(refs->context)};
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

// On a blocking-pool thread once the task has ended: releases the task's references and, unless
// there is nothing to deliver or the future was cancelled, schedules the completion on the loop.
void complete(BridgeTask& task, const std::optional<Outcome>& outcome) {
  GateGil gil;
  if (!gil) return;  // the interpreter is shutting down: the references are left alone
  Ref future = Ref::steal(std::exchange(task.refs.future, nullptr));
  const auto locals = std::move(task.refs.locals);  // released at the end, still under the lock
  if (!outcome || is_cancelled(future.get())) return;
  PyObject* loop = locals->loop;
  bool is_error = false;
  Ref value = to_python(*outcome, is_error);
  Ref method = value ? Ref::steal(PyObject_GetAttrString(future.get(), is_error ? "set_exception" : "set_result"))
                     : Ref();
  const PyFunctions* f = py_functions();
  Ref schedule = method && f ? Ref::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe")) : Ref();
  if (schedule) {
    Ref args = Ref::steal(PyTuple_Pack(4, f->completer.get(), future.get(), method.get(), value.get()));
    Ref handle = args ? Ref::steal(PyObject_Call(schedule.get(), args.get(), f->empty_kwargs_context_none.get()))
                      : Ref();
    if (handle) return;
  }
  PyErr_PrintEx(0);  // the future stays pending
}

// On the task's strand, exactly once: the task leaves the live list and its outcome goes to
// the blocking pool.
void end(TaskPtr task, std::optional<Outcome> outcome) {
  task->ended = true;
  remove_live(task.get());
  auto job = [task, outcome = std::move(outcome)] { complete(*task, outcome); };
  task->runtime.run_blocking(std::move(job));
}

// The completion handler of a task's coroutine. Called on the task's strand with the outcome;
// or destroyed there uncalled when the operation was dropped without one (its coroutine frames
// are unwound through the strand), which ends the task with an error so the future resolves.
class TaskEnd {
 public:
  explicit TaskEnd(TaskPtr task) : task_(std::move(task)) {}
  TaskEnd(TaskEnd&&) noexcept = default;  // leaves the source empty
  TaskEnd& operator=(TaskEnd&&) = delete;
  ~TaskEnd() {
    if (task_) end(std::move(task_), Outcome{restiva::Error{"task failed: the operation ended without an outcome"}});
  }

  void operator()(std::exception_ptr error, Outcome outcome) {
    TaskPtr task = std::move(task_);
    const bool cancelled = task->cancelled_by_host;
    end(std::move(task), error ? outcome_of_failure(error, cancelled) : std::optional<Outcome>(std::move(outcome)));
  }

 private:
  TaskPtr task_;
};

// ---- done callback ---------------------------------------------------------------------------

constexpr const char* TASK_CAPSULE = "restiva_sdk.bridge_task";

std::weak_ptr<BridgeTask>* task_of(PyObject* capsule) {
  return static_cast<std::weak_ptr<BridgeTask>*>(PyCapsule_GetPointer(capsule, TASK_CAPSULE));
}

void free_task_capsule(PyObject* capsule) { delete task_of(capsule); }

// On the loop's thread once the future is done: if it was cancelled, aborts the task on its
// strand unless the task has ended by then.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  if (!is_cancelled(future)) Py_RETURN_NONE;
  if (TaskPtr task = task_of(capsule)->lock()) {
    auto abort = [task] {
      if (task->ended) return;
      task->cancelled_by_host = true;
      task->abort.emit(asio::cancellation_type::terminal);
    };
    asio::post(task->strand, std::move(abort));
  }
  Py_RETURN_NONE;
}

PyMethodDef DONE_CALLBACK = {"_on_future_done", on_future_done, METH_O, nullptr};

Ref make_done_callback(const TaskPtr& task) {
  auto* held = new std::weak_ptr<BridgeTask>(task);
  Ref capsule = Ref::steal(PyCapsule_New(held, TASK_CAPSULE, free_task_capsule));
  if (!capsule) {
    delete held;
    return {};
  }
  return Ref::steal(PyCFunction_New(&DONE_CALLBACK, capsule.get()));
}

// ---- spawning --------------------------------------------------------------------------------

// Started from the task's own strand: co_spawn runs the first step inline on the calling thread
// when that thread already runs the runtime (a callback invoked by another operation, which
// holds the interpreter lock).
void spawn(const TaskPtr& task, Operation operation) {
  add_live(task);
  auto start = [task, operation = std::move(operation)]() mutable {
    asio::co_spawn(task->strand, std::move(operation), asio::bind_cancellation_slot(task->abort.slot(), TaskEnd(task)));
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

StepLocals StepLocals::of_running_step() { return StepLocals(running_step_refs()); }

StepLocals::Visible::Visible(const StepLocals& locals) : previous_(t_visible_locals) {
  if (locals.refs_) t_visible_locals = locals.refs_.get();
}

StepLocals::Visible::~Visible() { t_visible_locals = previous_; }

PyObject* awaitable_from_operation(Operation operation) {
  if (!install_gil_gate()) return nullptr;
  if (gil_gate_closed()) {
    PyErr_SetString(PyExc_RuntimeError, GATE_CLOSED_TEXT);
    return nullptr;
  }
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

  qv_ble_core::Runtime* runtime = bridge_runtime();
  if (!runtime) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  auto task = std::make_shared<BridgeTask>(*runtime);
  Ref done_callback = make_done_callback(task);
  if (!done_callback) return nullptr;
  Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", done_callback.get()));
  if (!added) return nullptr;
  task->refs = PyRefs{Py_NewRef(future.get()), std::make_shared<const StepLocals::Refs>(loop.release(), context.release())};
  spawn(task, std::move(operation));
  return future.release();
}

}  // namespace restiva_sdk::python
