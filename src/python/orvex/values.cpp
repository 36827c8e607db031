// The ten hand value classes: read-only records with text forms.
#include "python/orvex/values.hpp"

#include <utility>

#include "base/thread_exit.hpp"
#include "python/enum_map.hpp"

namespace rdz::py {

namespace o = rdz::orvex;

namespace {

// The SharedRef holds the record only while its description is computed. The text is then
// converted to a Python object.
template <class R>
PyObject* description_getter(PyObject* self, void*) {
  return guard([&] {
    SharedRef<R> ref(self);
    return to_python(o::description(*ref));
  });
}

// This returns the same text as the description attribute, as a no-argument method. record_spec
// adds it only when with_desc is true: for ActionSequenceItem, TouchSensorStatus, TouchRawData,
// MotorStatusData and DeviceInfo.
template <class R>
PyObject* desc_method(PyObject* self, PyObject*) {
  return description_getter<R>(self, nullptr);
}

// The predicate is a const member function given as a template argument, so each attribute such as
// is_normal gets its own getter instantiation.
template <class R, bool (R::*Pred)() const>
PyObject* predicate_getter(PyObject* self, void*) {
  return guard([&] {
    SharedRef<R> ref(self);
    return to_python(((*ref).*Pred)());
  });
}

// All ten constructors go through this function. bind matches positional and keyword arguments
// against params, make converts them into the record, and new_instance wraps it in an object of
// type. A conversion error raises before any object exists.
template <std::size_t N, class Make>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Params& params, Make make) {
  return guard([&] {
    const auto a = bind<N>(params, args, kwargs);
    return new_instance(type, make(a));
  });
}

// Every record class gets a read-only "description" attribute after its own fields, so a field
// named description would clash with it.
template <class R>
ClassSpec record_spec(newfunc ctor, std::vector<PyGetSetDef> getset, bool with_desc) {
  ClassSpec s = spec_for<R>();
  s.ctor = ctor;
  getset.push_back(attribute("description", &description_getter<R>));
  s.getset = std::move(getset);
  if (with_desc) s.methods.push_back(method("desc", "", &desc_method<R>, METH_NOARGS));
  return s;
}

// The attribute name is the field's own spelling, and field_getter is instantiated once per field,
// which ties each attribute to its member at compile time.
#define RDZ_FIELD(R, f) attribute(#f, &field_getter<o::R, &o::R::f>)
#define RDZ_FIELD_DOC(R, f, doc) attribute(#f, &field_getter<o::R, &o::R::f>, doc)

// TurboConfig
PyObject* turbo_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The static Params is built on the first construction and then reused.
  static const Params p{"__new__", "TurboConfig", {"interval", "duration"}, 2};
  return construct<2>(type, args, kwargs, p, [](const std::array<PyObject*, 2>& a) {
    // Braced initialisation converts left to right, so interval is converted first, and a bad
    // interval is the error reported even if duration is also bad.
    return o::TurboConfig{arg<std::uint16_t>(a[0], "interval"), arg<std::uint16_t>(a[1], "duration")};
  });
}
ClassSpec turbo_spec() {
  return record_spec<o::TurboConfig>(&turbo_new, {RDZ_FIELD(TurboConfig, interval), RDZ_FIELD(TurboConfig, duration)},
                                     false);
}

// ActionSequenceItem
PyObject* item_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params p{"__new__", "ActionSequenceItem", {"index", "duration", "positions", "speeds", "strengths"}, 5};
  return construct<5>(type, args, kwargs, p, [](const std::array<PyObject*, 5>& a) {
    // The three lists are stored as given. Their lengths are neither compared with each other nor
    // checked here.
    o::ActionSequenceItem v;
    v.index = arg<std::uint8_t>(a[0], "index");
    v.duration = arg<std::uint16_t>(a[1], "duration");
    v.positions = arg<std::vector<std::uint16_t>>(a[2], "positions");
    v.speeds = arg<std::vector<std::int16_t>>(a[3], "speeds");
    v.strengths = arg<std::vector<std::int16_t>>(a[4], "strengths");
    return v;
  });
}
ClassSpec item_spec() {
  return record_spec<o::ActionSequenceItem>(
      &item_new,
      {RDZ_FIELD(ActionSequenceItem, index), RDZ_FIELD(ActionSequenceItem, duration),
       RDZ_FIELD(ActionSequenceItem, positions), RDZ_FIELD(ActionSequenceItem, speeds),
       RDZ_FIELD(ActionSequenceItem, strengths)},
      true);
}

// ActionSequence
PyObject* sequence_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params p{"__new__", "ActionSequence", {"action_id", "data"}, 2};
  return construct<2>(type, args, kwargs, p, [](const std::array<PyObject*, 2>& a) {
    o::ActionSequence v;
    v.action_id = arg<o::ActionSequenceId>(a[0], "action_id");
    v.data = arg<std::vector<o::ActionSequenceItem>>(a[1], "data");
    return v;
  });
}
// The items are copied while the SharedRef is held and released before the list is built. Each
// read makes fresh ActionSequenceItem objects, so two reads of data return different lists.
PyObject* sequence_data(PyObject* self, void*) {
  return guard([&] {
    std::vector<o::ActionSequenceItem> items;
    {
      SharedRef<o::ActionSequence> ref(self);
      items = ref->data;
    }
    // PyList_New(n) leaves n empty slots. If one item cannot be made, the partly filled list is
    // released and the error rethrown, after rethrow_thread_exit has had its turn.
    PyObject* list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* item;
      try {
        item = create_ActionSequenceItem_object(std::move(items[i]));
      } catch (...) {
        rethrow_thread_exit();
        Py_DECREF(list);
        throw;
      }
      // PyList_SET_ITEM takes over the item's reference, so the item is not released here.
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  });
}
ClassSpec sequence_spec() {
  // data uses sequence_data rather than a plain field getter, so its elements come out as
  // ActionSequenceItem objects.
  return record_spec<o::ActionSequence>(
      &sequence_new, {RDZ_FIELD(ActionSequence, action_id), attribute("data", &sequence_data)}, false);
}

// ButtonPressEvent
PyObject* button_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params p{"__new__", "ButtonPressEvent", {"timestamp", "button_id", "press_state"}, 3};
  return construct<3>(type, args, kwargs, p, [](const std::array<PyObject*, 3>& a) {
    // The three values are converted in field order. press_state must convert to an o::PressState.
    return o::ButtonPressEvent{arg<std::int32_t>(a[0], "timestamp"), arg<std::int32_t>(a[1], "button_id"),
                               arg<o::PressState>(a[2], "press_state")};
  });
}
ClassSpec button_spec() {
  return record_spec<o::ButtonPressEvent>(&button_new,
                                          {RDZ_FIELD(ButtonPressEvent, timestamp),
                                           RDZ_FIELD(ButtonPressEvent, button_id),
                                           RDZ_FIELD(ButtonPressEvent, press_state)},
                                          false);
}

// LedInfo
PyObject* led_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params p{"__new__", "LedInfo", {"color", "mode"}, 2};
  return construct<2>(type, args, kwargs, p, [](const std::array<PyObject*, 2>& a) {
    return o::LedInfo{arg<o::LedColor>(a[0], "color"), arg<o::LedMode>(a[1], "mode")};
  });
}
ClassSpec led_spec() {
  return record_spec<o::LedInfo>(&led_new, {RDZ_FIELD(LedInfo, color), RDZ_FIELD(LedInfo, mode)}, false);
}

// TouchSensorStatus
PyObject* touch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // There are 13 names, matching construct<13>. The order here is both the positional order and
  // the order of the assignments below.
  static const Params p{"__new__",
                        "TouchSensorStatus",
                        {"normal_force1", "normal_force2", "normal_force3", "tangential_force1",
                         "tangential_force2", "tangential_force3", "tangential_direction1",
                         "tangential_direction2", "tangential_direction3", "self_proximity1", "self_proximity2",
                         "mutual_proximity", "status"},
                        13};
  return construct<13>(type, args, kwargs, p, [](const std::array<PyObject*, 13>& a) {
    o::TouchSensorStatus v;
    v.normal_force1 = arg<std::uint16_t>(a[0], "normal_force1");
    v.normal_force2 = arg<std::uint16_t>(a[1], "normal_force2");
    v.normal_force3 = arg<std::uint16_t>(a[2], "normal_force3");
    v.tangential_force1 = arg<std::uint16_t>(a[3], "tangential_force1");
    v.tangential_force2 = arg<std::uint16_t>(a[4], "tangential_force2");
    v.tangential_force3 = arg<std::uint16_t>(a[5], "tangential_force3");
    v.tangential_direction1 = arg<std::uint16_t>(a[6], "tangential_direction1");
    v.tangential_direction2 = arg<std::uint16_t>(a[7], "tangential_direction2");
    v.tangential_direction3 = arg<std::uint16_t>(a[8], "tangential_direction3");
    // The proximity fields take 32-bit unsigned values, while the other fields take 16-bit ones,
    // so the accepted ranges differ between them.
    v.self_proximity1 = arg<std::uint32_t>(a[9], "self_proximity1");
    v.self_proximity2 = arg<std::uint32_t>(a[10], "self_proximity2");
    v.mutual_proximity = arg<std::uint32_t>(a[11], "mutual_proximity");
    v.status = arg<std::uint16_t>(a[12], "status");
    return v;
  });
}
ClassSpec touch_spec() {
  using R = o::TouchSensorStatus;
  return record_spec<R>(
      &touch_new,
      {RDZ_FIELD(TouchSensorStatus, normal_force1), RDZ_FIELD(TouchSensorStatus, normal_force2),
       RDZ_FIELD(TouchSensorStatus, normal_force3), RDZ_FIELD(TouchSensorStatus, tangential_force1),
       RDZ_FIELD(TouchSensorStatus, tangential_force2), RDZ_FIELD(TouchSensorStatus, tangential_force3),
       RDZ_FIELD(TouchSensorStatus, tangential_direction1), RDZ_FIELD(TouchSensorStatus, tangential_direction2),
       RDZ_FIELD(TouchSensorStatus, tangential_direction3), RDZ_FIELD(TouchSensorStatus, self_proximity1),
       RDZ_FIELD(TouchSensorStatus, self_proximity2), RDZ_FIELD(TouchSensorStatus, mutual_proximity),
       RDZ_FIELD(TouchSensorStatus, status), attribute("is_normal", &predicate_getter<R, &R::is_normal>),
       attribute("is_abnormal", &predicate_getter<R, &R::is_abnormal>)},
      true);
}

// TouchRawData
PyObject* raw_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params p{"__new__", "TouchRawData", {"thumb", "index", "middle", "ring", "pinky"}, 5};
  return construct<5>(type, args, kwargs, p, [](const std::array<PyObject*, 5>& a) {
    using L = std::vector<std::uint32_t>;
    return o::TouchRawData{arg<L>(a[0], "thumb"), arg<L>(a[1], "index"), arg<L>(a[2], "middle"),
                           arg<L>(a[3], "ring"), arg<L>(a[4], "pinky")};
  });
}
ClassSpec raw_spec() {
  return record_spec<o::TouchRawData>(&raw_new,
                                      {RDZ_FIELD(TouchRawData, thumb), RDZ_FIELD(TouchRawData, index),
                                       RDZ_FIELD(TouchRawData, middle), RDZ_FIELD(TouchRawData, ring),
                                       RDZ_FIELD(TouchRawData, pinky)},
                                      true);
}

// MotorStatusData
PyObject* motor_states(PyObject* self, void*) {
  // Unlike sequence_data, the states are converted while the SharedRef is still held. On error,
  // the partial list is released just as in sequence_data.
  return guard([&] {
    SharedRef<o::MotorStatusData> ref(self);
    const auto& states = ref->states;
    PyObject* list = check(PyList_New(static_cast<Py_ssize_t>(states.size())));
    for (std::size_t i = 0; i < states.size(); ++i) {
      PyObject* item;
      try {
        item = to_python(states[i]);
      } catch (...) {
        rethrow_thread_exit();
        Py_DECREF(list);
        throw;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  });
}
PyObject* motor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params p{"__new__", "MotorStatusData", {"positions", "speeds", "currents", "states"}, 4};
  return construct<4>(type, args, kwargs, p, [](const std::array<PyObject*, 4>& a) {
    o::MotorStatusData v;
    v.positions = arg<std::vector<std::uint8_t>>(a[0], "positions");
    v.speeds = arg<std::vector<std::int8_t>>(a[1], "speeds");
    v.currents = arg<std::vector<std::int8_t>>(a[2], "currents");
    // The constructor takes states as raw bytes and turns them into states. The states attribute
    // returns those converted states, not the bytes.
    v.states = o::motor_states_from_bytes(arg<std::vector<std::uint8_t>>(a[3], "states"));
    return v;
  });
}
ClassSpec motor_spec() {
  using R = o::MotorStatusData;
  // is_idle, is_opened and is_closed are computed by the record's own predicates each time they
  // are read.
  return record_spec<R>(&motor_new,
                        {RDZ_FIELD_DOC(MotorStatusData, positions, "Motor positions, [u8; 6]"),
                         RDZ_FIELD_DOC(MotorStatusData, speeds, "Motor speed"),
                         RDZ_FIELD_DOC(MotorStatusData, currents, "Motor current"),
                         attribute("states", &motor_states, "Motor PWM\nMotor state"),
                         attribute("is_idle", &predicate_getter<R, &R::is_idle>),
                         attribute("is_opened", &predicate_getter<R, &R::is_opened>),
                         attribute("is_closed", &predicate_getter<R, &R::is_closed>)},
                        true);
}

// DeviceInfo
PyObject* device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params p{"__new__", "DeviceInfo", {"sku_type", "serial_number", "firmware_version"}, 3};
  return construct<3>(type, args, kwargs, p, [](const std::array<PyObject*, 3>& a) {
    return o::DeviceInfo{arg<o::SkuType>(a[0], "sku_type"), arg<std::string>(a[1], "serial_number"),
                         arg<std::string>(a[2], "firmware_version")};
  });
}
ClassSpec device_spec() {
  return record_spec<o::DeviceInfo>(&device_new,
                                    {RDZ_FIELD_DOC(DeviceInfo, sku_type, "Hand SKU"),
                                     RDZ_FIELD_DOC(DeviceInfo, serial_number, "Serial number"),
                                     RDZ_FIELD_DOC(DeviceInfo, firmware_version, "Firmware version")},
                                    true);
}

// SerialPortCfg
PyObject* port_cfg_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params p{"__new__", "SerialPortCfg", {"slave_id", "baudrate"}, 2};
  return construct<2>(type, args, kwargs, p, [](const std::array<PyObject*, 2>& a) {
    return o::SerialPortCfg{arg<std::uint8_t>(a[0], "slave_id"), arg<o::Baudrate>(a[1], "baudrate")};
  });
}
ClassSpec port_cfg_spec() {
  // The slave_id help text is attribute documentation only. The constructor converts any value
  // that fits std::uint8_t and applies no range check here.
  return record_spec<o::SerialPortCfg>(
      &port_cfg_new,
      {RDZ_FIELD_DOC(SerialPortCfg, slave_id,
                     "Slave ID for the protocol\n"
                     "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
                     "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast "
                     "is only for control commands)"),
       RDZ_FIELD_DOC(SerialPortCfg, baudrate, "Baud rate for the serial communication")},
      false);
}

#undef RDZ_FIELD
#undef RDZ_FIELD_DOC

}  // namespace

// Each PyClass pairs a Python name and text signature with the spec function that builds the
// class.
PyClass cls_SerialPortCfg{"SerialPortCfg", "(slave_id, baudrate)", &port_cfg_spec};
PyClass cls_DeviceInfo{"DeviceInfo", "(sku_type, serial_number, firmware_version)", &device_spec};
PyClass cls_MotorStatusData{"MotorStatusData", "(positions, speeds, currents, states)", &motor_spec};
PyClass cls_TouchSensorStatus{
    "TouchSensorStatus",
    "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, tangential_force3, "
    "tangential_direction1, tangential_direction2, tangential_direction3, self_proximity1, self_proximity2, "
    "mutual_proximity, status)",
    &touch_spec};
PyClass cls_TouchRawData{"TouchRawData", "(thumb, index, middle, ring, pinky)", &raw_spec};
PyClass cls_LedInfo{"LedInfo", "(color, mode)", &led_spec};
PyClass cls_ButtonPressEvent{"ButtonPressEvent", "(timestamp, button_id, press_state)", &button_spec};
PyClass cls_ActionSequenceItem{"ActionSequenceItem", "(index, duration, positions, speeds, strengths)", &item_spec};
PyClass cls_ActionSequence{"ActionSequence", "(action_id, data)", &sequence_spec};
PyClass cls_TurboConfig{"TurboConfig", "(interval, duration)", &turbo_spec};

// sequence_data and to_python for an item both go through this function, so every
// ActionSequenceItem object is made here.
PyObject* create_ActionSequenceItem_object(o::ActionSequenceItem value) {
  return wrap(cls_ActionSequenceItem, std::move(value));
}
PyObject* create_TouchSensorStatus_object(o::TouchSensorStatus value) {
  return wrap(cls_TouchSensorStatus, std::move(value));
}

}  // namespace rdz::py

namespace rdz::orvex {

// Each to_python makes a new Python object holding its own copy of the record, so changing one
// object never changes another.
PyObject* to_python(const TurboConfig& v) { return py::wrap(py::cls_TurboConfig, TurboConfig(v)); }
PyObject* to_python(const ActionSequence& v) { return py::wrap(py::cls_ActionSequence, ActionSequence(v)); }
PyObject* to_python(const ActionSequenceItem& v) { return py::create_ActionSequenceItem_object(v); }
PyObject* to_python(const ButtonPressEvent& v) { return py::wrap(py::cls_ButtonPressEvent, ButtonPressEvent(v)); }
PyObject* to_python(const LedInfo& v) { return py::wrap(py::cls_LedInfo, LedInfo(v)); }
PyObject* to_python(const TouchSensorStatus& v) { return py::create_TouchSensorStatus_object(v); }
PyObject* to_python(const TouchRawData& v) { return py::wrap(py::cls_TouchRawData, TouchRawData(v)); }
PyObject* to_python(const MotorStatusData& v) { return py::wrap(py::cls_MotorStatusData, MotorStatusData(v)); }
PyObject* to_python(const DeviceInfo& v) { return py::wrap(py::cls_DeviceInfo, DeviceInfo(v)); }
PyObject* to_python(const SerialPortCfg& v) { return py::wrap(py::cls_SerialPortCfg, SerialPortCfg(v)); }

}  // namespace rdz::orvex
