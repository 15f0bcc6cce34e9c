// Binds each entry of surface.hpp to its argument converters and its C++ call. One template
// per shape of entry:
//   Sync: converts the arguments, runs the call without the interpreter lock (the calls take
//     internal locks that runtime threads may hold while they wait for the interpreter lock)
//     and converts what it returns (nothing gives None, an error raises RuntimeError);
//   Awaitable: converts the arguments, builds the operation (which owns copies of them) and
//     hands it to the awaitable bridge;
//   Setter: takes a callable or None as it is and registers it.
// An entry without parameters takes none (METH_NOARGS); the others take their arguments by
// position or keyword. A None given for a parameter of another type is named "'None'" by the
// synchronous calls and "'NoneType' object" by the awaitables.
#include "python/functions.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/callbacks.hpp"
#include "python/enums.hpp"
#include "python/surface.hpp"
#include "python/to_python.hpp"

namespace restiva_sdk::python {
namespace {

// ---- Results of the synchronous calls -----------------------------------------------------------

using python::to_python;  // str and bool
PyObject* to_python(proto::nocturne::MsgType code) { return msg_type_object(static_cast<std::uint8_t>(code)).release(); }
PyObject* to_python(model::ContactState state) {
  return contact_state_object(static_cast<std::uint8_t>(state)).release();
}
PyObject* to_python(const proto::Frame& frame) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(frame.bytes.data()),
                                   static_cast<Py_ssize_t>(frame.bytes.size()));
}
template <class T>
PyObject* to_python(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return to_python(*value);
}
template <class T>
PyObject* to_python(const restiva::Result<T>& result) {
  if (!result) {
    PyErr_SetString(PyExc_RuntimeError, result.error().message.c_str());
    return nullptr;
  }
  if constexpr (std::is_void_v<T>) {
    Py_RETURN_NONE;
  } else {
    return to_python(*result);
  }
}

// Runs `work` on the converted arguments with the interpreter lock released, and converts
// what it returns.
template <class Work, class... A>
PyObject* run(Work work, std::tuple<A...>&& args) {
  using R = decltype(std::apply(work, std::move(args)));
  if constexpr (std::is_void_v<R>) {
    {
      GilRelease unlocked;
      std::apply(work, std::move(args));
    }
    Py_RETURN_NONE;
  } else {
    std::optional<R> result;
    {
      GilRelease unlocked;
      result.emplace(std::apply(work, std::move(args)));
    }
    return to_python(*result);
  }
}

// ---- One entry ----------------------------------------------------------------------------------

// "name(a, b=None)\n--\n\n" followed by the docstring.
template <class E>
std::string doc_with_signature(const E& e) {
  constexpr auto optional = defaults_to_none<E>();
  std::string text = std::string(e.name) + "(";
  for (std::size_t i = 0; i < e.params.size(); ++i) {
    if (i > 0) text += ", ";
    text += e.params[i].name;
    if (optional[i]) text += "=None";
  }
  return text + ")\n--\n\n" + e.doc;
}

// The entry's parameter list for matching: built once, kept for the process.
template <const auto& TABLE, std::size_t I>
const auto& parameters_of() {
  static constexpr const auto& e = std::get<I>(TABLE.entries);
  using E = EntryType<TABLE, I>;
  constexpr std::size_t N = std::tuple_size_v<decltype(E::params)>;
  struct Made {
    std::string function;  // "name()" or "Class.name()"
    Parameters<N> params;
  };
  static const Made* made = [] {
    auto* m = new Made{TABLE.owner ? fmt::format("{}.{}()", TABLE.owner, e.name) : fmt::format("{}()", e.name), {}};
    m->params.function = m->function.c_str();
    for (std::size_t i = 0; i < N; ++i) m->params.names[i] = e.params[i].name;
    m->params.none = E::mode == Mode::Awaitable ? NoneWording::NoneType : NoneWording::None;
    return m;
  }();
  return made->params;
}

// What the entry does with its converted arguments.
template <class E, class... A>
PyObject* finish(std::tuple<A...>&& values) {
  if constexpr (E::mode == Mode::Sync) {
    return run(E::call, std::move(values));
  } else {
    static_assert(E::mode == Mode::Awaitable);
    return awaitable_from_operation(to_operation(std::apply(E::call, std::move(values))));
  }
}

template <const auto& TABLE, std::size_t I>
PyObject* call_with_arguments(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using E = EntryType<TABLE, I>;
  const auto& params = parameters_of<TABLE, I>();
  if constexpr (E::mode == Mode::Setter) {
    auto parsed = parse<CallableOrNone>(params, args, nargs, kwnames);
    if (!parsed) return nullptr;
    return set_callback(E::call, std::get<0>(*parsed).object);
  } else {
    auto parsed = [&]<class... A>(std::tuple<A...>*) {
      return parse<A...>(params, args, nargs, kwnames);
    }(static_cast<Arguments<E::call>*>(nullptr));
    if (!parsed) return nullptr;
    return finish<E>(std::move(*parsed));
  }
}

template <const auto& TABLE, std::size_t I>
PyObject* call_without_arguments(PyObject*, PyObject*) {
  return finish<EntryType<TABLE, I>>(std::tuple<>{});
}

template <const auto& TABLE, std::size_t I>
PyMethodDef method_def() {
  static constexpr const auto& e = std::get<I>(TABLE.entries);
  static const auto* doc = new std::string(doc_with_signature(e));
  int flags = TABLE.owner ? METH_STATIC : 0;
  if constexpr (e.params.empty()) {
    return {e.name, call_without_arguments<TABLE, I>, flags | METH_NOARGS, doc->c_str()};
  } else {
    auto* function = call_with_arguments<TABLE, I>;
    return {e.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
            flags | METH_FASTCALL | METH_KEYWORDS, doc->c_str()};
  }
}

// ---- Tables -------------------------------------------------------------------------------------

// The method table of TABLE's functions, in entry order, ending with the empty entry.
template <const auto& TABLE>
std::vector<PyMethodDef>* method_table() {
  auto* defs = new std::vector<PyMethodDef>;
  for_each_entry<TABLE>([&](auto index) {
    if constexpr (is_function<EntryType<TABLE, index>>) defs->push_back(method_def<TABLE, index>());
  });
  defs->push_back({nullptr, nullptr, 0, nullptr});
  return defs;
}

}  // namespace

std::span<const ModuleAttribute> module_attributes() {
  static const std::vector<PyMethodDef>* defs = method_table<MODULE>();
  static const auto* attributes = [] {
    auto* made = new std::vector<ModuleAttribute>;
    std::size_t next_function = 0;
    for_each_entry<MODULE>([&](auto index) {
      const auto& e = std::get<index>(MODULE.entries);
      if constexpr (is_function<EntryType<MODULE, index>>) {
        made->push_back({e.name, &(*defs)[next_function++]});
      } else {
        made->push_back({e.name, nullptr});
      }
    });
    return made;
  }();
  return *attributes;
}

PyMethodDef* device_methods() {
  static std::vector<PyMethodDef>* table = method_table<NOCTURNE_DEVICE>();
  return table->data();
}

}  // namespace restiva_sdk::python
