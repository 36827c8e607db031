#pragma once
// The one enum class of the module: every enum is an instance of this
// protocol, described by a row of the generated enum table. Members are
// class attributes made once with the type; every other conversion makes a
// new object. Members print as "Class.Member", convert with int(), compare
// with members of their own class and with ints read at the enum's width,
// and have no hash, no ordering and no __index__.
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "python/binder.hpp"
#include "python/type_kit.hpp"

namespace rdz::py {

struct EnumMember {
  const char* name;
  const char* repr;  // "Class.Member"
  EnumRaw value;
};

struct EnumDesc {
  const char* name;
  unsigned width;    // 8, or 16 for the register maps
  bool constructor;  // also decides the int_value attribute
  const EnumMember* members;  // class-attribute order
  std::size_t count;
};

// The member holding `value`, or nullptr.
const EnumMember* find_member(const EnumDesc& desc, EnumRaw value);

// The table row of an enum class cell; Panic when `cls` is no enum class.
const EnumDesc& enum_desc(PyClass& cls);

// Native value read from a device or a wire: the member with that 8-bit value,
// else Panic "Invalid value for enum <Class>".
EnumRaw enum_value_from_u8(PyClass& cls, std::uint8_t value);

// A new member object holding `value` (never the shared class attribute).
PyObject* create_enum_object(PyClass& cls, EnumRaw value);

namespace enum_impl {
PyObject* repr(const EnumDesc& d, PyObject* self);
PyObject* to_int(PyObject* self);
PyObject* richcompare(const EnumDesc& d, PyObject* self, PyObject* other, int op);
PyObject* construct(const EnumDesc& d, const Params& params, PyTypeObject* type, PyObject* args,
                    PyObject* kwargs);
int fill(const EnumDesc& d, PyTypeObject* type);
ClassSpec spec(const EnumDesc& d, reprfunc repr_slot, richcmpfunc cmp_slot, newfunc new_slot,
               int (*fill_slot)(PyTypeObject*));

template <const EnumDesc& D>
PyObject* repr_slot(PyObject* self) { return repr(D, self); }
template <const EnumDesc& D>
PyObject* cmp_slot(PyObject* self, PyObject* other, int op) { return richcompare(D, self, other, op); }
template <const EnumDesc& D>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Params params{"__new__", D.name, {"value"}, 1};
  return construct(D, params, type, args, kwargs);
}
template <const EnumDesc& D>
int fill_slot(PyTypeObject* type) { return fill(D, type); }
}  // namespace enum_impl

// The ClassSpec of the enum class described by D (one instantiation per row).
template <const EnumDesc& D>
ClassSpec enum_class_spec() {
  return enum_impl::spec(D, &enum_impl::repr_slot<D>, &enum_impl::cmp_slot<D>,
                         D.constructor ? &enum_impl::new_slot<D> : nullptr,
                         &enum_impl::fill_slot<D>);
}

// Every enum class with its row, in table order (generated).
struct EnumEntry {
  PyClass* cls;
  const EnumDesc* desc;
};
extern const EnumEntry kEnumRegistry[];
extern const std::size_t kEnumRegistrySize;

}  // namespace rdz::py
