/*
 * Builds interpreter heap types from ClassSpec descriptions and supplies the helpers those specs
 * use. PyClass::type assembles the slot list, with docstring, constructor, dealloc, method and
 * getset tables, and creates the type once. It then runs the spec's fill hook; type_or_panic and
 * is_instance build on it. try_shared_borrow and the two throw helpers serve the borrow counter
 * behind SharedRef and ExclusiveRef, and method and attribute make table entries whose docstrings
 * carry text signatures. Strings and tables handed to the interpreter are allocated here and never
 * freed.
 */
#include "python/type_kit.hpp"

#include <cstring>

namespace rdz::py {

namespace {

// Strings handed to the interpreter for type and method specs live for the process.
const char* leak(const std::string& s) {
  // Copies the terminator too (size + 1); the buffer is never deleted, so the interpreter may keep
  // the pointer.
  char* p = new char[s.size() + 1];
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Installed as tp_new when the spec has no ctor, so calling the class raises TypeError naming the
// type.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

}  // namespace

PyTypeObject* PyClass::type() {
  // Returns at once while a fill runs, so a fill that asks for its own type (to make enum members)
  // gets it instead of recursing.
  if (type_ != nullptr && (filled_ || filling_)) return type_;
  // The type object is made at most once; if it exists but an earlier fill failed, control skips
  // to the fill below.
  if (type_ == nullptr) {
    ClassSpec spec = build_();
    // A copy, so the appended entries leave the built ClassSpec untouched.
    std::vector<PyType_Slot> slots = spec.slots;
    if (signature_ != nullptr) {
      // For "WendleClient" and "(addr, port)" this gives "WendleClient(addr, port)\n--\n\n", the
      // form read as a text signature.
      std::string doc = std::string(name_) + signature_ + "\n--\n\n";
      slots.push_back({Py_tp_doc, const_cast<char*>(leak(doc))});
    }
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.ctor ? spec.ctor : &no_constructor)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    if (!spec.methods.empty()) {
      // Value-initialised with one extra zeroed entry, which ends the table.
      auto* defs = new PyMethodDef[spec.methods.size() + 1]{};
      std::copy(spec.methods.begin(), spec.methods.end(), defs);
      slots.push_back({Py_tp_methods, defs});
    }
    if (!spec.getset.empty()) {
      auto* defs = new PyGetSetDef[spec.getset.size() + 1]{};
      std::copy(spec.getset.begin(), spec.getset.end(), defs);
      slots.push_back({Py_tp_getset, defs});
    }
    // The zeroed slot ends the slot array.
    slots.push_back({0, nullptr});
    auto* slot_array = new PyType_Slot[slots.size()];
    std::copy(slots.begin(), slots.end(), slot_array);
    // The interpreter takes the part before the last dot as the module name; flags lack
    // Py_TPFLAGS_BASETYPE, so the class cannot be subclassed.
    auto* type_spec = new PyType_Spec{leak(std::string("builtins.") + name_),
                                      static_cast<int>(spec.basicsize), 0, Py_TPFLAGS_DEFAULT,
                                      slot_array};
    PyObject* t = PyType_FromSpec(type_spec);
    // type_ stays null, so the next call tries the whole creation again.
    if (t == nullptr) {
      set_runtime_error_with_cause(std::string("An error occurred while initializing class ") + name_);
      return nullptr;
    }
    type_ = reinterpret_cast<PyTypeObject*>(t);
    if (spec.fill == nullptr) {
      filled_ = true;
      return type_;
    }
  }
  // Class attributes need the type itself (enum members are instances). A
  // failed fill is not remembered: the next use fills again.
  int (*fill)(PyTypeObject*) = build_().fill;
  filling_ = true;
  int rc = fill(type_);
  filling_ = false;
  // filled_ stays false, so the next call runs the fill again.
  if (rc != 0) {
    set_runtime_error_with_cause(std::string("An error occurred while initializing class ") + name_);
    return nullptr;
  }
  filled_ = true;
  return type_;
}

PyTypeObject* PyClass::type_or_panic() {
  if (PyTypeObject* t = type()) return t;
  // Prints the pending error (clearing it) before the panic replaces it.
  PyErr_PrintEx(0);
  throw rdz::Panic(std::string("failed to create type object for ") + name_);
}

bool PyClass::is_instance(PyObject* o) {
  return PyObject_TypeCheck(o, type_or_panic());
}

// Fails only while held exclusively (-1); otherwise adds one, e.g. 2 becomes 3. A failed weak
// exchange reloads cur and retries.
bool try_shared_borrow(std::atomic<Py_ssize_t>& state) {
  Py_ssize_t cur = state.load();
  while (cur != -1) {
    if (state.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

void throw_already_mutably_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  throw PythonError();
}

void throw_already_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  throw PythonError();
}

PyMethodDef method(const char* name, const char* params, PyCFunction fn, int flags,
                   const char* extra_doc) {
  // An empty params gives "name($self)\n--\n\n", and "a, b" gives "name($self, a, b)\n--\n\n";
  // extra_doc follows the separator.
  std::string doc = std::string(name) + "($self" + (params[0] ? ", " : "") + params + ")\n--\n\n" +
                    extra_doc;
  return PyMethodDef{name, fn, flags, leak(doc)};
}

PyGetSetDef attribute(const char* name, getter fn, const char* doc) {
  // No setter, so the attribute is read-only from Python.
  return PyGetSetDef{name, fn, nullptr, doc, nullptr};
}

}  // namespace rdz::py
