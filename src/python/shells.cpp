// Classes and functions whose behaviour has not been built yet: their type
// objects, docstrings and signatures are real; using them raises
// NotImplementedError naming them. Each line goes when its behaviour arrives.
#include <string>
#include <variant>
#include <vector>

#include "python/binder.hpp"
#include "python/catalogue.hpp"

namespace rdz::py {

namespace {

PyObject* not_implemented(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", name);
  return nullptr;
}

// The parameter description of a text signature such as "(a, b=None)":
// shells bind their arguments like the real callables before refusing.
Params params_of(const char* func, const char* cls, const char* sig) {
  return params_of_signature(func, cls, sig);
}

template <PyClass& Cls>
PyObject* shell_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Params params = params_of("__new__", Cls.name(), Cls.signature());
    std::vector<PyObject*> out(params.names.size());
    bind_tuple(params, args, kwargs, out.data());
    return not_implemented(Cls.name());
  });
}

template <PyClass& Cls, bool HasCtor>
ClassSpec shell_spec() {
  ClassSpec s = spec_for<std::monostate>();
  if (HasCtor) s.ctor = &shell_new<Cls>;
  return s;
}

template <const char* Name, const char* Sig>
PyObject* shell_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Params params = params_of(Name, nullptr, Sig);
    std::vector<PyObject*> out(params.names.size());
    bind_fast(params, args, nargs, kwnames, out.data());
    return not_implemented(Name);
  });
}
template <const char* Name>
PyObject* shell_noargs(PyObject*, PyObject*) { return not_implemented(Name); }

}  // namespace

#define RDZ_SHELL_CLASS(Name, Sig, HasCtor) \
  PyClass cls_##Name{#Name, Sig, &shell_spec<cls_##Name, HasCtor>};
#define RDZ_SHELL_FN(Var, Name, Params) \
  constexpr char shell_name_##Var[] = Name; \
  constexpr char shell_sig_##Var[] = Params; \
  const FunctionDef Var = function(Name, Params, std::string_view(Params) == "()" ? reinterpret_cast<void (*)()>(&shell_noargs<shell_name_##Var>) : reinterpret_cast<void (*)()>(&shell_fast<shell_name_##Var, shell_sig_##Var>));



}  // namespace rdz::py
