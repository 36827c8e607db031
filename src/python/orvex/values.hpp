#pragma once
// Python objects of the hand's value records (interpreter lock held).
// to_python(record) makes a new object of the record's class; arg<Record>(obj,
// name) takes an instance of that class and copies its record out.
#include <Python.h>

#include "orvex/values.hpp"
#include "python/binder.hpp"
#include "python/catalogue.hpp"

namespace rdz::orvex {

// Found by argument-dependent lookup from the binding templates (to_python of
// lists, the bridge's default conversion).
PyObject* to_python(const TurboConfig& v);
PyObject* to_python(const ActionSequence& v);
PyObject* to_python(const ActionSequenceItem& v);
PyObject* to_python(const ButtonPressEvent& v);
PyObject* to_python(const LedInfo& v);
PyObject* to_python(const TouchSensorStatus& v);
PyObject* to_python(const TouchRawData& v);
PyObject* to_python(const MotorStatusData& v);
PyObject* to_python(const DeviceInfo& v);
PyObject* to_python(const SerialPortCfg& v);

}  // namespace rdz::orvex

namespace rdz::py {

// Records moved into new instances; an allocation failure throws PythonError.
PyObject* create_ActionSequenceItem_object(rdz::orvex::ActionSequenceItem value);
PyObject* create_TouchSensorStatus_object(rdz::orvex::TouchSensorStatus value);

template <class R>
struct RecordClass;  // static PyClass& cls();
#define RDZ_RECORD_CLASS(R)                              \
  template <>                                            \
  struct RecordClass<rdz::orvex::R> {                    \
    static PyClass& cls() { return cls_##R; }            \
  };
RDZ_RECORD_CLASS(TurboConfig)
RDZ_RECORD_CLASS(ActionSequence)
RDZ_RECORD_CLASS(ActionSequenceItem)
RDZ_RECORD_CLASS(ButtonPressEvent)
RDZ_RECORD_CLASS(LedInfo)
RDZ_RECORD_CLASS(TouchSensorStatus)
RDZ_RECORD_CLASS(TouchRawData)
RDZ_RECORD_CLASS(MotorStatusData)
RDZ_RECORD_CLASS(DeviceInfo)
RDZ_RECORD_CLASS(SerialPortCfg)
#undef RDZ_RECORD_CLASS

template <class R>
struct Converter<R, std::void_t<decltype(RecordClass<R>::cls())>> {
  static R convert(PyObject* obj, const char* name) { return arg_instance<R>(RecordClass<R>::cls(), obj, name); }
};

}  // namespace rdz::py
