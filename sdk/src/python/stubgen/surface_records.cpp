// The declaration records of the entries of surface.hpp: the module's names, constants and
// functions, NocturneDevice's method set (joined to its class record of stub_decl.cpp) and
// the record classes that the module exports.
#include "python/stubgen/surface_records.hpp"

#include <cstddef>
#include <deque>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/surface.hpp"

namespace restiva_sdk::python::stubs {
namespace {

// The declared type of parameter I of entry E: the entry's own, else the C++ parameter's.
template <class E, std::size_t I>
Parameter parameter(const E& e) {
  const Param& p = e.params[I];
  if constexpr (E::mode == Mode::Setter) {
    return {p.name, p.type};
  } else {
    using A = std::tuple_element_t<I, Arguments<E::call>>;
    return {p.name, p.type ? p.type : &ArgType<A>::get, ParameterKind::PositionalOrKeyword,
            defaults_to_none<E>()[I] ? "None" : nullptr};
  }
}

// The records made from the tables, kept for the life of the generator (the records refer to
// one another by span and pointer).
struct Kept {
  std::deque<std::vector<Parameter>> parameters;
  std::deque<std::vector<Property>> properties;
  std::deque<std::vector<Method>> methods;
  std::deque<ClassDecl> classes;
  std::deque<MethodSetDecl> method_sets;
  std::deque<DeclList<ClassDecl>::Node> class_nodes;
  std::deque<DeclList<MethodSetDecl>::Node> method_set_nodes;
};

Kept& kept() {
  static Kept records;
  return records;
}

template <const auto& TABLE, std::size_t I>
Method method() {
  static constexpr const auto& e = std::get<I>(TABLE.entries);
  using E = EntryType<TABLE, I>;
  constexpr std::size_t N = std::tuple_size_v<decltype(E::params)>;
  auto& params = kept().parameters.emplace_back();
  [&]<std::size_t... P>(std::index_sequence<P...>) {
    (params.push_back(parameter<E, P>(e)), ...);
  }(std::make_index_sequence<N>{});
  TypeFn result = &no_result;
  if constexpr (E::mode == Mode::Sync) result = &ResultType<CallResult<E::call>>::get;
  if constexpr (E::mode == Mode::Awaitable) result = TABLE.awaitable_result;
  return {e.name, params, result, e.doc, TABLE.owner ? MethodKind::Static : MethodKind::Function};
}

// NocturneDevice, by the class name its table gives.
TypeInfo device_type() { return {NOCTURNE_DEVICE.owner, {}}; }
TypeId device_type_id() { return type_id_of(NOCTURNE_DEVICE.owner); }

// Adds the class record of RECORD, its properties typed by the C++ fields, if the module
// exports the class.
template <const auto& RECORD>
void declare_record() {
  if (!RECORD.in_stub) return;
  auto& properties = kept().properties.emplace_back(std::apply(
      [](const auto&... f) {
        return std::vector<Property>{
            {f.name, &FieldType<MemberValue<std::remove_cvref_t<decltype(f)>::member>>::get, f.doc ? f.doc : ""}...};
      },
      RECORD.fields));
  TypeId (*id)() = [] { return type_id_of(RECORD.name); };
  const ClassDecl& record = kept().classes.emplace_back(ClassDecl{RECORD.name, RECORD.doc ? RECORD.doc : "", properties, id});
  classes().push(&kept().class_nodes.emplace_back(DeclList<ClassDecl>::Node{&record}));
}

}  // namespace

ModuleDecl declare_surface() {
  declare_record<SCAN_RESULT>();
  declare_record<EEG_DATA>();
  declare_record<SLEEP_DATA>();
  declare_record<BLE_DEVICE_INFO>();

  // NocturneDevice's constructor, then its static methods.
  auto& methods = kept().methods.emplace_back(
      std::vector<Method>{{"__new__", {}, &device_type, "", MethodKind::Constructor}});
  for_each_entry<NOCTURNE_DEVICE>([&](auto index) { methods.push_back(method<NOCTURNE_DEVICE, index>()); });
  const MethodSetDecl& members = kept().method_sets.emplace_back(MethodSetDecl{&device_type_id, {}, {}, methods});
  method_sets().push(&kept().method_set_nodes.emplace_back(DeclList<MethodSetDecl>::Node{&members}));

  ModuleDecl module;
  for_each_entry<MODULE>([&](auto index) {
    const auto& e = std::get<index>(MODULE.entries);
    module.names.emplace_back(e.name);
    using E = EntryType<MODULE, index>;
    if constexpr (std::is_same_v<E, Constant>) module.constants.push_back({e.name, e.type});
    if constexpr (is_function<E>) module.functions.push_back(method<MODULE, index>());
  });
  return module;
}

}  // namespace restiva_sdk::python::stubs
