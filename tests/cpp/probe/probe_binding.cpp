// Probe functions for the binder: one echo per parameter kind, a few
// multi-parameter callables for the binding texts, a `Cell` class whose
// methods borrow it shared or exclusively while Python code runs, the
// Bluetooth LE records, and the native side of the enum tables.
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "python/binder.hpp"
#include "python/ble/records.hpp"
#include "python/catalogue.hpp"
#include "python/enum_class.hpp"
#include "python/enum_map.hpp"
#include "python/module_tree.hpp"

namespace rdz::probe {

namespace {

using namespace rdz::py;

// Native values back to Python, for every kind an echo returns.
PyObject* out(const BytesArg& v) {
  // The new bytes object is built from the buffer's size rather than a terminator, so embedded
  // zero bytes are kept.
  return check(PyBytes_FromStringAndSize(v.data.data(), static_cast<Py_ssize_t>(v.data.size())));
}
// Returns the very object that was bound; the increment supplies the new reference that a returned
// PyObject* carries under CPython's convention.
PyObject* out(const AnyObject& v) {
  Py_INCREF(v.obj);
  return v.obj;
}
PyObject* out(bool v) { return to_python(v); }
PyObject* out(double v) { return to_python(v); }
PyObject* out(const std::string& v) { return to_python(v); }
// bool is excluded here so it resolves to its own overload instead of this integer template.
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
PyObject* out(T v) { return to_python(v); }
template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
PyObject* out(E v) { return to_python(v); }
// Converts element by element into a pre-sized list; PyList_SET_ITEM steals each item, and if a
// conversion throws, the partly filled list is released before the exception goes on.
template <class T>
PyObject* out(const std::vector<T>& v) {
  PyObject* list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item;
    try {
      item = out(v[i]);
    } catch (...) {
      Py_DECREF(list);
      throw;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}
// An empty optional becomes None; otherwise the value goes through its own overload, so
// optional<vector<string>> yields either a list or None.
template <class T>
PyObject* out(const std::optional<T>& v) { return v ? out(*v) : none(); }

// echo_<kind>(value): binds and converts `value`, returns the native value.
template <class T, const char* Name, std::size_t Required>
PyObject* echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    // Static, so the parameter table is built once per instantiation rather than on every call.
    static const Params params{Name, nullptr, {"value"}, Required};
    const auto a = bind<1>(params, args, nargs, kwnames);
    return out(arg<T>(a[0], "value"));
  });
}

// Declares the name array next to its FunctionDef so each echo instantiation has a distinct Name;
// a zero Required also switches the text signature to the defaulted form.
#define RDZ_ECHO(Var, Name, Type, Required) \
  constexpr char kName_##Var[] = Name;      \
  const FunctionDef Var = function(Name, Required ? "(value)" : "(value=None)", &echo<Type, kName_##Var, Required>);

// echo_opt_str and echo_opt_list_str are the only echoes with Required 0.
RDZ_ECHO(fn_echo_u8, "echo_u8", std::uint8_t, 1)
RDZ_ECHO(fn_echo_i8, "echo_i8", std::int8_t, 1)
RDZ_ECHO(fn_echo_u16, "echo_u16", std::uint16_t, 1)
RDZ_ECHO(fn_echo_i16, "echo_i16", std::int16_t, 1)
RDZ_ECHO(fn_echo_i32, "echo_i32", std::int32_t, 1)
RDZ_ECHO(fn_echo_u32, "echo_u32", std::uint32_t, 1)
RDZ_ECHO(fn_echo_u64, "echo_u64", std::uint64_t, 1)
RDZ_ECHO(fn_echo_f64, "echo_f64", double, 1)
RDZ_ECHO(fn_echo_bool, "echo_bool", bool, 1)
RDZ_ECHO(fn_echo_str, "echo_str", std::string, 1)
RDZ_ECHO(fn_echo_opt_str, "echo_opt_str", std::optional<std::string>, 0)
RDZ_ECHO(fn_echo_bytes, "echo_bytes", BytesArg, 1)
RDZ_ECHO(fn_echo_list_u8, "echo_list_u8", std::vector<std::uint8_t>, 1)
RDZ_ECHO(fn_echo_list_i8, "echo_list_i8", std::vector<std::int8_t>, 1)
RDZ_ECHO(fn_echo_list_u16, "echo_list_u16", std::vector<std::uint16_t>, 1)
RDZ_ECHO(fn_echo_list_i16, "echo_list_i16", std::vector<std::int16_t>, 1)
RDZ_ECHO(fn_echo_list_u32, "echo_list_u32", std::vector<std::uint32_t>, 1)
RDZ_ECHO(fn_echo_list_f64, "echo_list_f64", std::vector<double>, 1)
RDZ_ECHO(fn_echo_opt_list_str, "echo_opt_list_str", std::optional<std::vector<std::string>>, 0)
RDZ_ECHO(fn_echo_any, "echo_any", AnyObject, 1)
RDZ_ECHO(fn_echo_msg_type, "echo_msg_type", rdz::proto::MsgType, 1)

// echo_force_level(value): a class-typed parameter of an enum with no native
// type yet; returns a new member object.
PyObject* echo_force_level(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"echo_force_level", nullptr, {"force_level"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    // arg_instance checks that the argument is an instance of cls_ForceLevel and reads its raw
    // value; a fresh member object is then built from that value.
    return create_enum_object(cls_ForceLevel, arg_instance<EnumRaw>(cls_ForceLevel, a[0], "force_level"));
  });
}

// three(a, b, c): u8, str, bool, converted in order.
PyObject* three(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"three", nullptr, {"a", "b", "c"}, 3};
    const auto a = bind<3>(params, args, nargs, kwnames);
    // The three slots are converted one after another in parameter order, a, then b, then c.
    const auto x = arg<std::uint8_t>(a[0], "a");
    const auto y = arg<std::string>(a[1], "b");
    const auto z = arg<bool>(a[2], "c");
    // The "N" format steals the references that out returns, so the tuple owns them and no extra
    // decrement is needed.
    return check(Py_BuildValue("(NNN)", out(x), out(y), out(z)));
  });
}

// two(a, b=None): one required, one optional.
PyObject* two(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    // Required count 1: a must be supplied, while b may be left out and is then converted as an
    // optional string.
    static const Params params{"two", nullptr, {"a", "b"}, 1};
    const auto a = bind<2>(params, args, nargs, kwnames);
    const auto x = arg<std::uint16_t>(a[0], "a");
    const auto y = arg<std::optional<std::string>>(a[1], "b");
    return check(Py_BuildValue("(NN)", out(x), out(y)));
  });
}

// Cell: a list of floats that `push` changes under an exclusive borrow.
struct Cell {
  // values is Cell's only state; Python code reads it through the values attribute registered in
  // cell_spec.
  std::vector<double> values;
};

// Declared ahead so the method bodies can name the class before its definition further down.
extern PyClass cls_Cell;

// The constructor receives a tuple and a dict rather than the fastcall form, so it uses the
// matching bind overload.
PyObject* cell_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Params params{"__new__", "Cell", {"values"}, 1};
    const auto a = bind<1>(params, args, kwargs);
    return new_instance(type, Cell{arg<std::vector<double>>(a[0], "values")});
  });
}

// The receiver is borrowed before `iter` is read, so `iter` may call back.
PyObject* cell_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"push", "Cell", {"iter"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    auto cell = receiver_mut<Cell>(cls_Cell, self);
    const auto more = arg<std::vector<double>>(a[0], "iter");
    // The append happens only after the whole conversion has succeeded, so a failing iterable
    // leaves values unchanged.
    cell->values.insert(cell->values.end(), more.begin(), more.end());
    return none();
  });
}

// Takes a shared borrow, sums the stored values, then continues that sum over the given ones:
// values [1, 2] with iter [3] gives 6.0.
PyObject* cell_total(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"total", "Cell", {"iter"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    auto cell = receiver<Cell>(cls_Cell, self);
    const auto more = arg<std::vector<double>>(a[0], "iter");
    const double sum = std::accumulate(cell->values.begin(), cell->values.end(), 0.0);
    return to_python(std::accumulate(more.begin(), more.end(), sum));
  });
}

// Starts from the generic spec for Cell, then adds the constructor, the two fastcall methods and
// the read-only values attribute.
ClassSpec cell_spec() {
  ClassSpec s = spec_for<Cell>();
  s.ctor = &cell_new;
  s.methods = {method("push", "iter", &cell_push, METH_FASTCALL | METH_KEYWORDS),
               method("total", "iter", &cell_total, METH_FASTCALL | METH_KEYWORDS)};
  s.getset = {attribute("values", &field_getter<Cell, &Cell::values>)};
  return s;
}

// Ties the Python name and text signature to cell_spec, passed as a function rather than as a
// finished spec.
PyClass cls_Cell{"Cell", "(values)", &cell_spec};

// cell_len(cell): a shared borrow held for the call.
PyObject* cell_len(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"cell_len", nullptr, {"cell"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    // arg_ref takes a shared borrow of the argument as a Cell, held while its size is read and
    // converted.
    auto cell = arg_ref<Cell>(cls_Cell, a[0], "cell");
    return to_python(cell->values.size());
  });
}

// cell_extend(cell, iter): an exclusive borrow taken before `iter` is read.
PyObject* cell_extend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"cell_extend", nullptr, {"cell", "iter"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    // As in push, the exclusive borrow comes before the conversion of iter, and the append only
    // after that conversion is complete.
    auto cell = arg_mut<Cell>(cls_Cell, a[0], "cell");
    const auto more = arg<std::vector<double>>(a[1], "iter");
    cell->values.insert(cell->values.end(), more.begin(), more.end());
    return none();
  });
}

PyObject* make_scan_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"make_scan_result", nullptr,
                               {"id", "name", "rssi", "is_in_pairing_mode", "battery_level"}, 5};
    const auto a = bind<5>(params, args, nargs, kwnames);
    // Elements of a braced initializer are evaluated left to right, so the five conversions run in
    // parameter order; rssi converts as int16 and battery_level as uint8.
    rdz::ble::ScanResult r{arg<std::string>(a[0], "id"), arg<std::string>(a[1], "name"),
                           arg<std::int16_t>(a[2], "rssi"), arg<bool>(a[3], "is_in_pairing_mode"),
                           arg<std::uint8_t>(a[4], "battery_level")};
    return create_ScanResult_object(std::move(r));
  });
}

PyObject* make_device_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"make_device_info", nullptr,
                               {"manufacturer", "model", "serial", "hardware", "firmware"}, 5};
    const auto a = bind<5>(params, args, nargs, kwnames);
    rdz::ble::BLEDeviceInfo r{arg<std::string>(a[0], "manufacturer"), arg<std::string>(a[1], "model"),
                              arg<std::string>(a[2], "serial"), arg<std::string>(a[3], "hardware"),
                              arg<std::string>(a[4], "firmware")};
    return create_BLEDeviceInfo_object(std::move(r));
  });
}

// Linear search of the registry by Python class name; an unknown name throws rdz::Panic.
PyClass& enum_class_named(const std::string& name) {
  for (std::size_t i = 0; i < kEnumRegistrySize; ++i)
    if (name == kEnumRegistry[i].cls->name()) return *kEnumRegistry[i].cls;
  throw rdz::Panic("no enum class " + name);
}

// enum_type(name): this module's own enum class of that name.
PyObject* enum_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"enum_type", nullptr, {"name"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    // type_or_panic gives the class's type object; it is incremented because the function returns
    // a new reference.
    PyObject* type = reinterpret_cast<PyObject*>(enum_class_named(arg<std::string>(a[0], "name")).type_or_panic());
    Py_INCREF(type);
    return type;
  });
}

// enum_from_u8(name, value): the native lookup used for device values.
PyObject* enum_from_u8(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"enum_from_u8", nullptr, {"name", "value"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    PyClass& cls = enum_class_named(arg<std::string>(a[0], "name"));
    // enum_value_from_u8 maps the byte within the named class, and a member object is built from
    // the result.
    return create_enum_object(cls, enum_value_from_u8(cls, arg<std::uint8_t>(a[1], "value")));
  });
}

// native_enum_members(): (member object, native name or None) for every
// value of the native enum types that have a Python class.
PyObject* native_enum_members(PyObject*, PyObject*) {
  return guard([&] {
    namespace dh = rdz::data_handler;
    using rdz::orvex::OrvexFirmwareType;
    // Starts empty and grows through add, one pair per native value.
    PyObject* list = check(PyList_New(0));
    // Py_BuildValue's "N" hands member and name over to the pair; if building or appending fails,
    // the list is released and the pending Python error is raised, and on success the list holds
    // its own reference, so the local one is dropped.
    auto add = [&](PyObject* member, PyObject* name) {
      PyObject* pair = Py_BuildValue("(NN)", member, name);
      if (pair == nullptr || PyList_Append(list, pair) != 0) {
        Py_XDECREF(pair);
        Py_DECREF(list);
        throw_python_error();
      }
      Py_DECREF(pair);
    };
    // Every message type, paired with its text name.
    for (auto t : rdz::proto::kAllMsgTypes)
      add(to_python(t), to_python(std::string(rdz::proto::msg_type_text(t))));
    // The four firmware types, each with the name given by rdz::orvex::to_string.
    for (auto t : {OrvexFirmwareType::RS485Protobuf, OrvexFirmwareType::V1Standard,
                   OrvexFirmwareType::V1Touch, OrvexFirmwareType::V2Standard})
      add(to_python(t), to_python(std::string(rdz::orvex::to_string(t))));
    // Casts each of the values 0 through 7, eight members in all, with None for the name.
    for (unsigned v = 0; v <= 7; ++v) add(to_python(static_cast<dh::DownsamplingOperations>(v)), none());
    // The three noise types, with None as the name.
    for (auto t : {dh::NoiseTypes::Fifty, dh::NoiseTypes::Sixty, dh::NoiseTypes::FiftyAndSixty})
      add(to_python(t), none());
    return list;
  });
}

// Each definition pairs a Python name and its text signature with the native function.
const FunctionDef fn_echo_force_level = function("echo_force_level", "(force_level)", &echo_force_level);
const FunctionDef fn_three = function("three", "(a, b, c)", &three);
const FunctionDef fn_two = function("two", "(a, b=None)", &two);
const FunctionDef fn_cell_len = function("cell_len", "(cell)", &cell_len);
const FunctionDef fn_cell_extend = function("cell_extend", "(cell, iter)", &cell_extend);
const FunctionDef fn_make_scan_result =
    function("make_scan_result", "(id, name, rssi, is_in_pairing_mode, battery_level)", &make_scan_result);
const FunctionDef fn_make_device_info =
    function("make_device_info", "(manufacturer, model, serial, hardware, firmware)", &make_device_info);
const FunctionDef fn_enum_type = function("enum_type", "(name)", &enum_type);
const FunctionDef fn_enum_from_u8 = function("enum_from_u8", "(name, value)", &enum_from_u8);
const FunctionDef fn_native_enum_members = function("native_enum_members", "()", &native_enum_members);

}  // namespace

// The extern declaration gives this namespace-scope const object external linkage, which a const
// would otherwise lack.
extern const rdz::py::ModuleContents binding_contents;
// One class and the 31 function definitions of this file, in the order listed.
const rdz::py::ModuleContents binding_contents{
    {&cls_Cell},
    {&fn_echo_u8, &fn_echo_i8, &fn_echo_u16, &fn_echo_i16, &fn_echo_i32, &fn_echo_u32, &fn_echo_u64,
     &fn_echo_f64, &fn_echo_bool, &fn_echo_str, &fn_echo_opt_str, &fn_echo_bytes, &fn_echo_list_u8,
     &fn_echo_list_i8, &fn_echo_list_u16, &fn_echo_list_i16, &fn_echo_list_u32, &fn_echo_list_f64,
     &fn_echo_opt_list_str, &fn_echo_any, &fn_echo_msg_type, &fn_echo_force_level, &fn_three, &fn_two,
     &fn_cell_len, &fn_cell_extend, &fn_make_scan_result, &fn_make_device_info, &fn_enum_type,
     &fn_enum_from_u8, &fn_native_enum_members}};

}  // namespace rdz::probe
