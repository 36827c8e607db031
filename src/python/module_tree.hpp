#pragma once
// What each module holds, in registration order: classes first, then functions.
#include <vector>

#include "python/type_kit.hpp"

namespace rdz::py {

struct ModuleContents {
  std::vector<PyClass*> classes;
  std::vector<const FunctionDef*> functions;
};

extern const ModuleContents top_module_contents;
extern const ModuleContents ble_module_contents;
extern const ModuleContents wendle_module_contents;
extern const ModuleContents pasko_module_contents;
extern const ModuleContents orvex_module_contents;

// Appends `name` to the module's __all__, then sets the attribute. Steals `obj`.
int add_object(PyObject* module, const char* name, PyObject* obj);
// Adds every class and function of `contents` to `module`.
int fill_module(PyObject* module, const ModuleContents& contents);

}  // namespace rdz::py
