#include "python/records.hpp"

#include <new>
#include <string>
#include <vector>

namespace restiva_sdk::python {
namespace {

// Python values of the record fields; each call makes a new object.
PyObject* to_python(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}
PyObject* to_python(bool flag) { return PyBool_FromLong(flag); }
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
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

template <class T>
struct RecordObject {
  PyObject_HEAD
  T value;
};

template <class T>
const T& record_of(PyObject* self) {
  return reinterpret_cast<RecordObject<T>*>(self)->value;
}

template <class T, auto Member>
PyObject* getter(PyObject* self, void*) {
  return to_python(record_of<T>(self).*Member);
}

template <class T, auto Member>
constexpr PyGetSetDef property(const char* name, const char* doc = nullptr) {
  return {name, &getter<T, Member>, nullptr, doc, nullptr};
}

template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<RecordObject<T>*>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}

using qv_ble_core::BLEDeviceInfo;
using qv_ble_core::ScanResult;
using utils::EEGData;
using utils::PySleepData;

PyGetSetDef SCAN_RESULT_PROPERTIES[] = {
    property<ScanResult, &ScanResult::id>("id"),
    property<ScanResult, &ScanResult::name>("name"),
    property<ScanResult, &ScanResult::rssi>("rssi"),
    property<ScanResult, &ScanResult::service_uuids>(
        "service_uuids", "Service UUIDs advertised by the device (used for automatic device type detection)"),
    {},
};

PyGetSetDef EEG_DATA_PROPERTIES[] = {
    property<EEGData, &EEGData::seq_num>("seq_num", "Sequence number, increments with each data packet"),
    property<EEGData, &EEGData::is_filtered>("is_filtered",
                                             "Whether filtering is enabled (removes power line interference)"),
    // The headband's own lead-off code, passed through: 1 connected, 2 disconnected.
    property<EEGData, &EEGData::lead_off_status>(
        "lead_off_status", "Lead-off status: 0=unknown, 1=electrode connected, 2=electrode detached"),
    property<EEGData, &EEGData::eeg_voltages>("eeg_voltages",
                                              "EEG voltage values (Fp1-Fp2 potential difference) in \xc2\xb5V"),
    {},
};

PyGetSetDef SLEEP_DATA_PROPERTIES[] = {
    property<PySleepData, &PySleepData::seq_num>("seq_num"),
    property<PySleepData, &PySleepData::sleep_state>("sleep_state"),
    property<PySleepData, &PySleepData::posture>("posture"),
    property<PySleepData, &PySleepData::ces_value>("ces_value"),
    property<PySleepData, &PySleepData::ces_duration>("ces_duration"),
    property<PySleepData, &PySleepData::fall_asleep_value>("fall_asleep_value"),
    property<PySleepData, &PySleepData::eeg_value>("eeg_value"),
    property<PySleepData, &PySleepData::heat_duration>("heat_duration"),
    {},
};

PyGetSetDef DEVICE_INFO_PROPERTIES[] = {
    property<BLEDeviceInfo, &BLEDeviceInfo::manufacturer>("manufacturer"),
    property<BLEDeviceInfo, &BLEDeviceInfo::model>("model"),
    property<BLEDeviceInfo, &BLEDeviceInfo::serial>("serial"),
    property<BLEDeviceInfo, &BLEDeviceInfo::hardware>("hardware"),
    property<BLEDeviceInfo, &BLEDeviceInfo::firmware>("firmware"),
    {},
};

PyObject* eeg_data_repr(PyObject* self) {
  const EEGData& d = record_of<EEGData>(self);
  return PyUnicode_FromFormat("EEGData(seq_num=%lu, is_filtered=%s, lead_off_status=%u, num_voltages=%zu)",
                              static_cast<unsigned long>(d.seq_num), d.is_filtered ? "true" : "false",
                              static_cast<unsigned>(d.lead_off_status), d.eeg_voltages.size());
}

// One record class: built on first use, instances made only from C++ records.
template <class T>
struct RecordClass {
  const char* type_name;
  const char* doc;
  PyGetSetDef* properties;
  reprfunc repr;

  Ref build_type() const {
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)},
        {Py_tp_getset, properties},
    };
    if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});
    slots.push_back({0, nullptr});
    PyType_Spec spec = {type_name, sizeof(RecordObject<T>), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots.data()};
    Ref type = new_class(spec);
    if (type) seal_class(type.get());
    return type;
  }

  Ref type() const {
    struct Kept {
      Ref type;
    };
    static std::atomic<Kept*> slot{nullptr};
    Kept* kept = build_once(slot, [this]() -> std::unique_ptr<Kept> {
      Ref t = build_type();
      return t ? std::make_unique<Kept>(Kept{t}) : nullptr;
    });
    return kept ? kept->type : Ref();
  }

  Ref make(const T& record) const {
    Ref t = type();
    if (!t) return {};
    auto* type_object = reinterpret_cast<PyTypeObject*>(t.get());
    Ref self = Ref::steal(type_object->tp_alloc(type_object, 0));
    if (self) new (&reinterpret_cast<RecordObject<T>*>(self.get())->value) T(record);
    return self;
  }
};

const RecordClass<ScanResult> SCAN_RESULT{"builtins.ScanResult", nullptr, SCAN_RESULT_PROPERTIES, nullptr};
const RecordClass<EEGData> EEG_DATA{
    "builtins.EEGData",
    "EEG data structure exchanged between the native side and Python (safe variant that owns its samples as a list)",
    EEG_DATA_PROPERTIES, &eeg_data_repr};
const RecordClass<PySleepData> SLEEP_DATA{"builtins.PySleepData", nullptr, SLEEP_DATA_PROPERTIES, nullptr};
const RecordClass<BLEDeviceInfo> DEVICE_INFO{"builtins.BLEDeviceInfo", nullptr, DEVICE_INFO_PROPERTIES, nullptr};

}  // namespace

Ref scan_result_class() { return SCAN_RESULT.type(); }
Ref eeg_data_class() { return EEG_DATA.type(); }
Ref sleep_data_class() { return SLEEP_DATA.type(); }
Ref ble_device_info_class() { return DEVICE_INFO.type(); }

Ref make_scan_result(const qv_ble_core::ScanResult& record) { return SCAN_RESULT.make(record); }
Ref make_eeg_data(const utils::EEGData& record) { return EEG_DATA.make(record); }
Ref make_sleep_data(const utils::PySleepData& record) { return SLEEP_DATA.make(record); }
Ref make_ble_device_info(const qv_ble_core::BLEDeviceInfo& record) { return DEVICE_INFO.make(record); }

}  // namespace restiva_sdk::python
