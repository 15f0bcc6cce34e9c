#include "python/log_bridge.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/log.hpp"
#include "python/gil_gate.hpp"
#include "python/py.hpp"

namespace restiva_sdk::python {
namespace {

using restiva::log::Level;

int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    default: return 5;
  }
}

// Keeps the exception pending on this thread (if any) aside while the bridge calls Python.
class PendingError {
 public:
  PendingError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~PendingError() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

class PythonLogSink final : public restiva::log::Sink {
 public:
  explicit PythonLogSink(PyObject* get_logger) : get_logger_(get_logger) {}

  Level max_level(std::string_view target) override { return lookup(target).max; }

  void write(const restiva::log::Record& record) override {
    const Logger logger = lookup(record.target);
    if (!logger.object || record.level > logger.max) return;
    GateGil gil;
    if (!gil) return;
    PendingError pending;
    const int level = python_level(record.level);
    Ref message = Ref::steal(
        PyUnicode_DecodeUTF8(record.message.data(), static_cast<Py_ssize_t>(record.message.size()), "replace"));
    Ref entry = message ? Ref::steal(PyObject_CallMethod(logger.object, "makeRecord", "OiOiOOO", logger.name, level,
                                                         logger.target, 0, message.get(), Py_None, Py_None))
                        : Ref();
    // The handlers are the host's code.
    Ref done = entry ? Ref::steal(call_host([&] { return PyObject_CallMethod(logger.object, "handle", "O", entry.get()); }))
                     : Ref();
    if (!done) PyErr_Clear();  // a failing handler must not disturb the thread that logged
  }

 private:
  // A target's Python logger, its name and the target's text (references kept for the
  // process), and the logger's most verbose level.
  struct Logger {
    PyObject* object = nullptr;
    PyObject* name = nullptr;
    PyObject* target = nullptr;
    Level max = Level::Off;
  };

  Logger lookup(std::string_view target) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = loggers_.find(target); it != loggers_.end()) return it->second;
    }
    // Never wait for the interpreter lock while holding mutex_.
    Logger found = resolve(target);
    Logger kept;
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      const auto [entry, inserted] = loggers_.try_emplace(std::string(target), found);
      kept = entry->second;
      first = inserted;
    }
    // Another thread was first: its entry is kept. Both hold the same logger (getLogger gives
    // one object per name), but each made its own references and names.
    if (!first && found.object) {
      GateGil gil;
      if (gil) release(found);
    }
    return kept;
  }

  Logger resolve(std::string_view target) {
    GateGil gil;
    if (!gil) return {};
    PendingError pending;
    std::string name;  // "a::b" -> "a.b"
    for (std::size_t i = 0; i < target.size(); ++i) {
      const bool separator = target.substr(i, 2) == "::";
      name += separator ? '.' : target[i];
      i += separator;
    }
    Logger found;
    found.name = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    found.target = PyUnicode_FromStringAndSize(target.data(), static_cast<Py_ssize_t>(target.size()));
    found.object = found.name && found.target ? PyObject_CallOneArg(get_logger_, found.name) : nullptr;
    if (!found.object) {
      PyErr_Clear();
      release(found);
      return {};
    }
    for (Level level : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      Ref enabled = Ref::steal(PyObject_CallMethod(found.object, "isEnabledFor", "i", python_level(level)));
      const int truth = enabled ? PyObject_IsTrue(enabled.get()) : -1;
      if (truth < 0) PyErr_Clear();
      if (truth > 0) {
        found.max = level;
        break;
      }
    }
    return found;
  }

  static void release(Logger& logger) {
    Py_CLEAR(logger.object);
    Py_CLEAR(logger.name);
    Py_CLEAR(logger.target);
  }

  PyObject* get_logger_;  // logging.getLogger, kept for the process
  std::mutex mutex_;
  std::map<std::string, Logger, std::less<>> loggers_;
};

enum class BridgeState : int { NotInstalled, Installing, Installed };

}  // namespace

bool install_log_bridge() {
  static std::atomic<BridgeState> state{BridgeState::NotInstalled};
  BridgeState expected = BridgeState::NotInstalled;
  if (!state.compare_exchange_strong(expected, BridgeState::Installing)) return true;

  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref get_logger = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger")) : Ref();
  if (!get_logger) {
    state.store(BridgeState::NotInstalled);
    Ref cause = take_exception();
    Ref text = Ref::steal(PyObject_Str(cause.get()));
    if (!text) return false;
    PyErr_Format(PyExc_ImportError, "Failed to initialize python logging: %U", text.get());
    return false;
  }
  auto* sink = new PythonLogSink(get_logger.release());  // kept for the process
  {
    // Threads that log take the sink lock before the interpreter lock; never the other way.
    GilRelease unlocked;
    restiva::log::set_sink(sink);
  }
  state.store(BridgeState::Installed);
  return true;
}

}  // namespace restiva_sdk::python
