/*
 * Turns C++ records into read-only Python objects, using templates driven by the record
 * descriptions of surface.hpp. A make function fetches the record's class, which is built and
 * sealed on first use, allocates an instance and copies the record into it; a property read later
 * converts one field of that copy. Python allocates and frees the object's memory, but the C++
 * value inside is constructed and destroyed by hand, so make and dealloc must stay matched.
 */
#include "python/records.hpp"

#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "python/surface.hpp"
#include "python/to_python.hpp"

namespace restiva_sdk::python {
namespace {

// Python values of the record fields; each call makes a new object.
using python::to_python;  // str and bool
PyObject* to_python(std::int16_t n) { return PyLong_FromLong(n); }
PyObject* to_python(std::uint8_t n) { return PyLong_FromUnsignedLong(n); }
PyObject* to_python(std::uint32_t n) { return PyLong_FromUnsignedLong(n); }
PyObject* to_python(float x) { return PyFloat_FromDouble(static_cast<double>(x)); }
template <class T>
PyObject* to_python(const std::vector<T>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i]);
    if (!item) return nullptr;
    // Takes over the reference to `item`. If a later item fails, the list is dropped with its
    // remaining slots still null, which its destruction accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The object header must come first: the casts between PyObject* and RecordObject<T>* rely on both
// having the same address.
template <class T>
struct RecordObject {
  PyObject_HEAD
  T value;
};

// Does not check the type: `self` must be an instance of the class built for T.
template <class T>
const T& record_of(PyObject* self) {
  return reinterpret_cast<RecordObject<T>*>(self)->value;
}

template <class T, auto Member>
PyObject* getter(PyObject* self, void*) {
  return to_python(record_of<T>(self).*Member);
}

template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<RecordObject<T>*>(self)->value.~T();
  type->tp_free(self);
  // A heap type's instance holds a reference to its type. It goes last, since dropping it may free
  // the type that tp_free was just read from.
  Py_DECREF(type);
}

// The properties of RECORD (surface.hpp), ending with the empty entry; kept for the process.
template <const auto& RECORD>
PyGetSetDef* properties() {
  using T = typename std::remove_cvref_t<decltype(RECORD)>::Value;
  // Makes one entry per field; the null setter is what makes a property read-only. The type keeps
  // pointing into this table, so it is never freed.
  static PyGetSetDef* table = std::apply(
      [](const auto&... f) {
        return new PyGetSetDef[]{
            {f.name, &getter<T, std::remove_cvref_t<decltype(f)>::member>, nullptr, f.doc, nullptr}...,
            {nullptr, nullptr, nullptr, nullptr, nullptr}};
      },
      RECORD.fields);
  return table;
}

using utils::EEGData;

// Gives the number of voltages, not their values: three samples end in "num_voltages=3". Booleans
// read true or false, not Python's True or False.
PyObject* eeg_data_repr(PyObject* self) {
  const EEGData& d = record_of<EEGData>(self);
  return PyUnicode_FromFormat("EEGData(seq_num=%lu, is_filtered=%s, lead_off_status=%u, num_voltages=%zu)",
                              static_cast<unsigned long>(d.seq_num), d.is_filtered ? "true" : "false",
                              static_cast<unsigned>(d.lead_off_status), d.eeg_voltages.size());
}

// One record class: built on first use, instances made only from C++ records. Its type name
// is "builtins.{name}"; `Repr` gives its repr, none the default one.
template <const auto& RECORD, reprfunc Repr = nullptr>
struct RecordClass {
  using T = typename std::remove_cvref_t<decltype(RECORD)>::Value;

  static Ref build_type() {
    static const std::string* type_name = new std::string(std::string("builtins.") + RECORD.name);
    // The slot array can be local because it is read only while the type is created.
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)},
        {Py_tp_getset, properties<RECORD>()},
    };
    if (RECORD.doc) slots.push_back({Py_tp_doc, const_cast<char*>(RECORD.doc)});
    if constexpr (Repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(Repr)});
    slots.push_back({0, nullptr});
    // The basic size covers the C++ value stored inline after the header. Without
    // Py_TPFLAGS_BASETYPE Python code cannot subclass the type.
    PyType_Spec spec = {type_name->c_str(), sizeof(RecordObject<T>), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots.data()};
    Ref type = new_class(spec);
    if (type) seal_class(type.get());
    return type;
  }

  static Ref type() {
    struct Kept {
      Ref type;
    };
    static std::atomic<Kept*> slot{nullptr};
    Kept* kept = build_once(slot, []() -> std::unique_ptr<Kept> {
      Ref t = build_type();
      return t ? std::make_unique<Kept>(Kept{t}) : nullptr;
    });
    // Copying the Ref gives the caller its own reference; the one in `kept` stays.
    return kept ? kept->type : Ref();
  }

  static Ref make(const T& record) {
    Ref t = type();
    if (!t) return {};
    // Allocates through tp_alloc directly, since a class that disallows instantiation cannot be
    // called to make an instance.
    auto* type_object = reinterpret_cast<PyTypeObject*>(t.get());
    Ref self = Ref::steal(type_object->tp_alloc(type_object, 0));
    if (self) new (&reinterpret_cast<RecordObject<T>*>(self.get())->value) T(record);
    return self;
  }
};

using ScanResultClass = RecordClass<SCAN_RESULT>;
using EegDataClass = RecordClass<EEG_DATA, &eeg_data_repr>;
using SleepDataClass = RecordClass<SLEEP_DATA>;
using DeviceInfoClass = RecordClass<BLE_DEVICE_INFO>;

}  // namespace

Ref scan_result_class() { return ScanResultClass::type(); }
Ref eeg_data_class() { return EegDataClass::type(); }
Ref ble_device_info_class() { return DeviceInfoClass::type(); }

Ref make_scan_result(const qv_ble_core::ScanResult& record) { return ScanResultClass::make(record); }
Ref make_eeg_data(const utils::EEGData& record) { return EegDataClass::make(record); }
Ref make_sleep_data(const utils::PySleepData& record) { return SleepDataClass::make(record); }

}  // namespace restiva_sdk::python
