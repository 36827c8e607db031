/*
 * Gives the enum classes their Python behaviour: each instance wraps an EnumRaw value, and the
 * class's EnumDesc, looked up in kEnumRegistry, lists member names, values and reprs. spec()
 * assembles the type's slots, construct() admits only member values, and fill() creates one
 * instance per member and sets each as a class attribute. Repr, int conversion and equality all
 * read the stored value back through value_of. Equality accepts members of the same class, or ints
 * and __index__ objects that fit the class's bit width; instances are unhashable, and an unknown
 * value raises Panic.
 */
#include "python/enum_class.hpp"

#include <optional>
#include <string>
#include <vector>

namespace rdz::py {

namespace {

// Reads `other` as an unsigned int of `width` bits: ints (bool included) by
// value, other objects through __index__. Nothing else, and no error left set.
std::optional<unsigned long> read_at_width(PyObject* other, unsigned width) {
  PyObject* index = nullptr;
  // bool is an int subclass, so True reads as 1.
  if (PyLong_Check(other)) {
    Py_INCREF(other);
    index = other;
  } else if (Py_TYPE(other)->tp_as_number != nullptr && Py_TYPE(other)->tp_as_number->nb_index != nullptr) {
    index = PyNumber_Index(other);
  }
  if (index == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  // Values beyond long long are reported through `overflow` rather than as an error.
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Width 8 gives max 255, so 256 or -1 yield nullopt; the shift needs a width below 63.
  const long long max = (1LL << width) - 1;
  if (v < 0 || v > max) return std::nullopt;
  return static_cast<unsigned long>(v);
}

EnumRaw value_of(PyObject* self) {
  SharedRef<EnumRaw> ref(self);
  return *ref;
}

PyObject* int_value_getter(PyObject* self, void*) { return enum_impl::to_int(self); }

}  // namespace

// Linear scan returning the first member with the value, or nullptr when none has it.
const EnumMember* find_member(const EnumDesc& desc, EnumRaw value) {
  for (std::size_t i = 0; i < desc.count; ++i)
    if (desc.members[i].value == value) return &desc.members[i];
  return nullptr;
}

// Matches by class identity; asking for a class that is not in the registry is a Panic.
const EnumDesc& enum_desc(PyClass& cls) {
  for (std::size_t i = 0; i < kEnumRegistrySize; ++i)
    if (kEnumRegistry[i].cls == &cls) return *kEnumRegistry[i].desc;
  throw rdz::Panic(std::string(cls.name()) + " is not an enum class");
}

// The byte is returned unchanged once it is known to name a member.
EnumRaw enum_value_from_u8(PyClass& cls, std::uint8_t value) {
  const EnumDesc& d = enum_desc(cls);
  if (find_member(d, value) == nullptr) throw rdz::Panic(std::string("Invalid value for enum ") + d.name);
  return value;
}

PyObject* create_enum_object(PyClass& cls, EnumRaw value) { return wrap(cls, value); }

namespace enum_impl {

PyObject* repr(const EnumDesc& d, PyObject* self) {
  return guard([&] {
    const EnumMember* m = find_member(d, value_of(self));
    if (m == nullptr) throw rdz::Panic(std::string("Invalid value for enum ") + d.name);
    return check(PyUnicode_FromString(m->repr));
  });
}

PyObject* to_int(PyObject* self) {
  return guard([&] { return check(PyLong_FromUnsignedLong(value_of(self))); });
}

PyObject* richcompare(const EnumDesc& d, PyObject* self, PyObject* other, int op) {
  return guard([&]() -> PyObject* {
    // Ordering returns NotImplemented, so Python raises TypeError for `<` between members.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    const EnumRaw mine = value_of(self);
    std::optional<unsigned long> theirs;
    if (PyObject_TypeCheck(other, Py_TYPE(self)))
      theirs = value_of(other);
    else
      theirs = read_at_width(other, d.width);  // a member of another class has no __index__
    // For ==, NotImplemented lets Python fall back to identity: with width 8, a member of value 2
    // equals 2 but not 258.
    if (!theirs) Py_RETURN_NOTIMPLEMENTED;
    const bool equal = mine == *theirs;
    return to_python(op == Py_EQ ? equal : !equal);
  });
}

PyObject* construct(const EnumDesc& d, const Params& params, PyTypeObject* type, PyObject* args,
                    PyObject* kwargs) {
  return guard([&] {
    const auto a = bind<1>(params, args, kwargs);
    const auto value = arg<std::int32_t>(a[0], "value");
    // Only the low byte names the member: 266 and -246 are both 10.
    const auto low = static_cast<EnumRaw>(static_cast<std::uint8_t>(value));
    // A value that names no member, such as a low byte of 7 when no member has 7, is a Panic, not
    // a ValueError.
    if (find_member(d, low) == nullptr) throw rdz::Panic(std::string("Invalid value for enum ") + d.name);
    return new_instance(type, low);
  });
}

// All instances are made before any attribute is set, so failing to create one leaves the type's
// dict untouched; a failure at member `B` of class `C` reports "An error occurred while
// initializing `C.B`".
int fill(const EnumDesc& d, PyTypeObject* type) {
  std::vector<PyObject*> members;
  members.reserve(d.count);
  auto release = [&] {
    for (PyObject* o : members) Py_DECREF(o);
  };
  for (std::size_t i = 0; i < d.count; ++i) {
    PyObject* obj = guard([&] { return new_instance(type, d.members[i].value); });
    if (obj == nullptr) {
      set_runtime_error_with_cause(std::string("An error occurred while initializing `") + d.name + "." +
                           d.members[i].name + "`");
      release();
      return -1;
    }
    members.push_back(obj);
  }
  for (std::size_t i = 0; i < d.count; ++i) {
    // A failure here leaves the members set before it in place.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), d.members[i].name, members[i]) != 0) {
      set_runtime_error_with_cause(std::string("An error occurred while initializing `") + d.name + ".__dict__`");
      release();
      return -1;
    }
  }
  release();  // the type's dict holds them now
  return 0;
}

ClassSpec spec(const EnumDesc& d, reprfunc repr_slot, richcmpfunc cmp_slot, newfunc new_slot,
               int (*fill_slot)(PyTypeObject*)) {
  ClassSpec s = spec_for<EnumRaw>();
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr_slot)});
  s.slots.push_back({Py_nb_int, reinterpret_cast<void*>(&to_int)});
  s.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(cmp_slot)});
  // PyObject_HashNotImplemented makes hash() of an instance raise TypeError.
  s.slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)});
  s.ctor = new_slot;
  // int_value is exposed only for descriptors that have a constructor.
  if (d.constructor) s.getset.push_back(attribute("int_value", &int_value_getter));
  s.fill = fill_slot;
  return s;
}

}  // namespace enum_impl

}  // namespace rdz::py
