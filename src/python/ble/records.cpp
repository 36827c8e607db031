// ScanResult and BLEDeviceInfo: read-only records handed to callbacks only,
// so they have no constructor and belong to no module.
#include "python/ble/records.hpp"

#include <utility>

#include "python/binder.hpp"
#include "python/catalogue.hpp"

namespace rdz::py {

namespace {

using rdz::ble::BLEDeviceInfo;
using rdz::ble::ScanResult;

// spec_for supplies the class's base spec, and only getset entries are added. Each entry is a
// getter with no setter, so every field is read-only and is converted anew by to_python on each
// read.
ClassSpec scan_result_spec() {
  ClassSpec s = spec_for<ScanResult>();
  s.getset = {
      attribute("id", &field_getter<ScanResult, &ScanResult::id>),
      attribute("name", &field_getter<ScanResult, &ScanResult::name>),
      attribute("rssi", &field_getter<ScanResult, &ScanResult::rssi>),
      attribute("is_in_pairing_mode", &field_getter<ScanResult, &ScanResult::is_in_pairing_mode>),
      attribute("battery_level", &field_getter<ScanResult, &ScanResult::battery_level>),
  };
  return s;
}

ClassSpec device_info_spec() {
  ClassSpec s = spec_for<BLEDeviceInfo>();
  // Same pattern for the five fields of BLEDeviceInfo.
  s.getset = {
      attribute("manufacturer", &field_getter<BLEDeviceInfo, &BLEDeviceInfo::manufacturer>),
      attribute("model", &field_getter<BLEDeviceInfo, &BLEDeviceInfo::model>),
      attribute("serial", &field_getter<BLEDeviceInfo, &BLEDeviceInfo::serial>),
      attribute("hardware", &field_getter<BLEDeviceInfo, &BLEDeviceInfo::hardware>),
      attribute("firmware", &field_getter<BLEDeviceInfo, &BLEDeviceInfo::firmware>),
  };
  return s;
}

}  // namespace

// Each class takes its spec through a function pointer rather than an already built spec.
PyClass cls_ScanResult{"ScanResult", nullptr, &scan_result_spec};
PyClass cls_BLEDeviceInfo{"BLEDeviceInfo", nullptr, &device_info_spec};

// The record is taken by value and moved into the new object; the result is a new reference.
PyObject* create_ScanResult_object(ScanResult value) { return wrap(cls_ScanResult, std::move(value)); }

PyObject* create_BLEDeviceInfo_object(BLEDeviceInfo value) {
  return wrap(cls_BLEDeviceInfo, std::move(value));
}

}  // namespace rdz::py
