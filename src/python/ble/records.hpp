#pragma once
// Python objects of the Bluetooth LE callback records. Interpreter lock held.
#include <Python.h>

#include "ble/records.hpp"

namespace rdz::py {

// New reference to a new object; throws PythonError or Panic on failure.
PyObject* create_ScanResult_object(rdz::ble::ScanResult value);
PyObject* create_BLEDeviceInfo_object(rdz::ble::BLEDeviceInfo value);

}  // namespace rdz::py
