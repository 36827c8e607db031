/*
 * Builds a module's contents from a ModuleContents table: fill_module adds every class's type
 * object, then wraps each function entry into a builtin function bound to the module. Both go
 * through add_object, which records the name in __all__ before setting the attribute. add_object
 * owns its object on each path, so callers never release it afterwards, and fill_module returns -1
 * at the first failure, leaving earlier names in place.
 */
#include "python/module_tree.hpp"

#include <string>

namespace rdz::py {

int add_object(PyObject* module, const char* name, PyObject* obj) {
  if (obj == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  // A missing __all__ gets a new empty list, after the failed lookup's error is cleared.
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      Py_DECREF(obj);
      return -1;
    }
  }
  PyObject* key = PyUnicode_FromString(name);
  int rc = key ? PyList_Append(all, key) : -1;
  Py_XDECREF(key);
  Py_DECREF(all);
  // The attribute is set only once the name is in __all__.
  if (rc == 0) rc = PyObject_SetAttrString(module, name, obj);
  Py_DECREF(obj);
  return rc;
}

namespace {

PyObject* new_function(PyObject* module, const FunctionDef& f) {
  // The entry is copied once and lives for the process.
  std::string doc = std::string(f.name) + f.params + "\n--\n\n";
  // A doc of "f(a, b)\n--\n\n" for name "f" and params "(a, b)" gives the function a text
  // signature.
  auto* def = new PyMethodDef{f.name, f.impl, f.flags, nullptr};
  def->ml_doc = (new std::string(doc))->c_str();
  PyObject* modname = PyModule_GetNameObject(module);
  if (modname == nullptr) return nullptr;
  PyObject* fn = PyCFunction_NewEx(def, module, modname);
  Py_DECREF(modname);
  return fn;
}

}  // namespace

int fill_module(PyObject* module, const ModuleContents& contents) {
  for (PyClass* cls : contents.classes) {
    PyTypeObject* type = cls->type();
    if (type == nullptr) return -1;
    // The new reference is the one add_object takes; the class keeps its own.
    Py_INCREF(type);
    if (add_object(module, cls->name(), reinterpret_cast<PyObject*>(type)) != 0) return -1;
  }
  for (const FunctionDef* f : contents.functions) {
    PyObject* fn = new_function(module, *f);
    if (fn == nullptr) return -1;
    PyObject* name = PyObject_GetAttrString(fn, "__name__");
    if (name == nullptr || !PyUnicode_Check(name)) {
      Py_XDECREF(name);
      Py_DECREF(fn);
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "function name is not a str");
      return -1;
    }
    // The name sets an attribute: one that cannot be converted is an error, never escaped.
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) {
      Py_DECREF(name);
      Py_DECREF(fn);
      return -1;
    }
    std::string n = text;
    Py_DECREF(name);
    if (add_object(module, n.c_str(), fn) != 0) return -1;
  }
  return 0;
}

}  // namespace rdz::py
