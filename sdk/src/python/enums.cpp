/*
 * Implements three Python enumeration classes from one template, EnumSlots, which is instantiated
 * with a constant description of each class. The first request for a class or a variant object
 * builds the class together with its variants, and later requests share that result. Bytes from
 * C++ become shared objects through the description's convert choice, while a Python constructor
 * call goes through its construct choice and allocates a new object. In the other direction the
 * Converter functions check the class of an argument and read its byte back.
 */
#include "python/enums.hpp"

#include <array>
#include <span>
#include <string>

#include <fmt/format.h>

#include "python/enum_variants.hpp"

namespace restiva_sdk::python {
namespace {

using stubs::Variant;

// One enumeration class: its variants in declaration order and the two ways a byte selects one.
struct EnumSpec {
  const char* name;       // "MsgType"
  const char* type_name;  // "builtins.MsgType"
  const char* doc;        // the text signature
  std::span<const Variant> variants;
  // Both functions return an index into variants, not a byte value, and callers use it unchecked,
  // so a fallback must be a valid position.
  std::size_t (*construct)(std::uint8_t low_byte);  // the constructor's choice
  std::size_t (*convert)(std::uint8_t value);       // the shared object handed to the host
};

// ConnectionState, with four variants, sets this size. A longer list needs it raised, because
// build stores each variant at its position in an array of this length.
constexpr std::size_t MAX_VARIANTS = 4;

struct EnumObject {
  PyObject_HEAD
  std::uint8_t value;
};

struct EnumClass {
  Ref type;
  std::array<Ref, MAX_VARIANTS> variants;
};

// Index of the variant whose value is `value`, else `fallback`.
template <std::span<const Variant> (*V)()>
std::size_t index_or(std::uint8_t value, std::size_t fallback) {
  const auto variants = V();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].value == value) return i;
  }
  return fallback;
}

std::span<const Variant> msg_type_variants() { return MSG_TYPE_VARIANTS; }
std::span<const Variant> contact_state_variants() { return CONTACT_STATE_VARIANTS; }
std::span<const Variant> connection_state_variants() { return CONNECTION_STATE_VARIANTS; }

// The two choices differ only for an unlisted byte: MsgType(1) from Python gives Nocturne (index
// 0), while msg_type_object(1) gives Sonnet (index 2). The fallbacks are positions in
// MSG_TYPE_VARIANTS, so reordering that list changes them.
constexpr EnumSpec MSG_TYPE{
    "MsgType", "builtins.MsgType", "MsgType(value)\n--\n\n", MSG_TYPE_VARIANTS,
    // 7 Vela, 15 Sonnet, anything else Nocturne
    [](std::uint8_t b) { return index_or<msg_type_variants>(b, 0); },
    // 2 Nocturne, 7 Vela, anything else Sonnet
    [](std::uint8_t b) { return index_or<msg_type_variants>(b, 2); },
};
constexpr EnumSpec CONTACT_STATE{
    "ContactState", "builtins.ContactState", "ContactState(value)\n--\n\n", CONTACT_STATE_VARIANTS,
    [](std::uint8_t b) { return index_or<contact_state_variants>(b, 0); },
    [](std::uint8_t b) { return index_or<contact_state_variants>(b, 0); },
};
constexpr EnumSpec CONNECTION_STATE{
    "ConnectionState", "builtins.ConnectionState", "ConnectionState(value)\n--\n\n", CONNECTION_STATE_VARIANTS,
    [](std::uint8_t b) { return index_or<connection_state_variants>(b, 0); },
    [](std::uint8_t b) { return index_or<connection_state_variants>(b, 0); },
};

std::uint8_t value_of(PyObject* self) { return reinterpret_cast<EnumObject*>(self)->value; }

// Returns a new reference, or null with the Python error set when the allocation fails.
PyObject* new_instance(PyTypeObject* type, std::uint8_t value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self) reinterpret_cast<EnumObject*>(self)->value = value;
  return self;
}

// The slots of one enumeration class.
template <const EnumSpec& S>
struct EnumSlots {
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const std::string function = fmt::format("{}.__new__()", S.name);
    auto parsed = parse<std::int64_t>(Parameters<1>{function.c_str(), {"value"}}, args, kwargs);
    if (!parsed) return nullptr;
    // Only the low byte selects the variant: ContactState(258) is 0x102, which leaves 2 and gives
    // Contact; -1 leaves 255, which matches nothing and gives Unknown.
    const auto low_byte = static_cast<std::uint8_t>(std::get<0>(*parsed) & 0xff);
    return new_instance(type, S.variants[S.construct(low_byte)].value);
  }

  static PyObject* repr(PyObject* self) {
    const std::uint8_t value = value_of(self);
    for (const Variant& v : S.variants) {
      if (v.value == value) return PyUnicode_FromFormat("%s.%s", S.name, v.name);
    }
    return PyUnicode_FromFormat("%s(%u)", S.name, static_cast<unsigned>(value));
  }

  // Serves int() only. There is no index slot, so an instance is not accepted where Python
  // requires a true integer.
  static PyObject* to_int(PyObject* self) { return PyLong_FromUnsignedLong(value_of(self)); }
  static PyObject* int_value(PyObject* self, void*) { return to_int(self); }

  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    unsigned long other_value = 0;
    if (Py_TYPE(other) == Py_TYPE(self)) {
      other_value = value_of(other);
    } else {
      // Anything that offers an index is compared as an integer, so ContactState.NoContact == True
      // holds. An instance of another enumeration class offers none and ends as NotImplemented,
      // which Python resolves to unequal.
      Ref index = Ref::steal(PyNumber_Index(other));
      const long v = index ? PyLong_AsLong(index.get()) : -1;
      // A failed index or an overflowing integer leaves an exception pending, which must be
      // cleared before a result is returned. Integers outside 0 to 255, such as 300, can match no
      // stored byte.
      if (PyErr_Occurred() || v < 0 || v > 255) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
      }
      other_value = static_cast<unsigned long>(v);
    }
    const bool equal = other_value == value_of(self);
    // For !=, the left side is false, so unequal values give false == false, which is True.
    return PyBool_FromLong((op == Py_EQ) == equal);
  }

  static inline PyGetSetDef getset[] = {
      {"int_value", &int_value, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
      {Py_nb_int, reinterpret_cast<void*>(&to_int)},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(S.doc)},
      {0, nullptr},
  };
  static inline PyType_Spec spec = {S.type_name, sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, slots};

  // Makes the class first, then one object per variant, held both here and as a class attribute.
  // Any failure returns null, and the unique_ptr releases whatever was made so far.
  static std::unique_ptr<EnumClass> build() {
    auto built = std::make_unique<EnumClass>();
    built->type = new_class(spec);
    if (!built->type) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(built->type.get());
    for (std::size_t i = 0; i < S.variants.size(); ++i) {
      built->variants[i] = Ref::steal(new_instance(type, S.variants[i].value));
      if (!built->variants[i] || PyObject_SetAttrString(built->type.get(), S.variants[i].name, built->variants[i].get()) < 0) {
        return nullptr;
      }
    }
    seal_class(built->type.get());
    return built;
  }

  static EnumClass* get() {
    static std::atomic<EnumClass*> slot{nullptr};
    return build_once(slot, &build);
  }

  static Ref class_object() {
    EnumClass* c = get();
    return c ? c->type : Ref();
  }

  // Gives another reference to the variant made in build and allocates no object; empty when the
  // class could not be built.
  static Ref object(std::uint8_t value) {
    EnumClass* c = get();
    return c ? c->variants[S.convert(value)] : Ref();
  }

  // Leaves out untouched on failure. The class is not subclassable, so only its direct instances
  // pass.
  static bool from_argument(PyObject* o, std::uint8_t& out, NoneWording none) {
    EnumClass* c = get();
    if (!c) return false;
    if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(c->type.get()))) {
      return raise_not_instance(o, S.name, none);
    }
    out = value_of(o);
    return true;
  }
};

using MsgTypeSlots = EnumSlots<MSG_TYPE>;
using ContactStateSlots = EnumSlots<CONTACT_STATE>;
using ConnectionStateSlots = EnumSlots<CONNECTION_STATE>;

}  // namespace

Ref msg_type_class() { return MsgTypeSlots::class_object(); }
Ref contact_state_class() { return ContactStateSlots::class_object(); }
Ref connection_state_class() { return ConnectionStateSlots::class_object(); }

Ref msg_type_object(std::uint8_t code) { return MsgTypeSlots::object(code); }
Ref contact_state_object(std::uint8_t code) { return ContactStateSlots::object(code); }
Ref connection_state_object(std::uint8_t code) { return ConnectionStateSlots::object(code); }

bool Converter<proto::nocturne::MsgType>::convert(PyObject* o, proto::nocturne::MsgType& out, NoneWording none) {
  std::uint8_t value = 0;
  if (!MsgTypeSlots::from_argument(o, value, none)) return false;
  // tp_new and build store nothing but values from the variant list, so the byte cast here is 2, 7
  // or 15.
  out = static_cast<proto::nocturne::MsgType>(value);
  return true;
}

bool Converter<model::ContactState>::convert(PyObject* o, model::ContactState& out, NoneWording none) {
  std::uint8_t value = 0;
  if (!ContactStateSlots::from_argument(o, value, none)) return false;
  out = static_cast<model::ContactState>(value);
  return true;
}

}  // namespace restiva_sdk::python
