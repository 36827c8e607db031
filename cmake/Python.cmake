find_package(Python 3.8 REQUIRED COMPONENTS Interpreter Development.Module)

# The Python surface, shared by the extension and the test-only probe module.
file(GLOB_RECURSE RDZ_PY_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/python/*.cpp)
list(FILTER RDZ_PY_SOURCES EXCLUDE REGEX "/module_init\\.cpp$")
if(NOT RDZ_PY_SOURCES)
  return()
endif()
add_library(rdz_python STATIC ${RDZ_PY_SOURCES})
target_link_libraries(rdz_python PUBLIC rdz_core Python::Module)
target_include_directories(rdz_python PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
rdz_strict_warnings(rdz_python)

# Enum classes, and the member tables native enums are checked against,
# generated from the one table of their members and values (Tables.cmake).
rdz_generate_from_tables(rdz_python --classes enum_tables.cpp)
rdz_generate_from_tables(rdz_python --members enum_members.hpp)

# Only the module entry leaves the shared object, so our Asio and protobuf
# symbols never mix with another extension's.
function(rdz_python_module name entry_source)
  Python_add_library(${name} MODULE WITH_SOABI ${entry_source})
  target_link_libraries(${name} PRIVATE rdz_python)
  rdz_strict_warnings(${name})
  set(vs ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(WRITE ${vs} "{ global: PyInit_${name}; free_string; local: *; };\n")
  target_link_options(${name} PRIVATE -Wl,--version-script=${vs})
endfunction()

if(RDZ_EXTENSION)
  rdz_python_module(ra_duvuvi_zaz ${CMAKE_CURRENT_SOURCE_DIR}/src/python/module_init.cpp)
  install(TARGETS ra_duvuvi_zaz LIBRARY DESTINATION .)
  # The generated message code, one shared copy (cmake/Proto.cmake).
  set_target_properties(ra_duvuvi_zaz PROPERTIES INSTALL_RPATH "$ORIGIN/ra_duvuvi_zaz.libs")
  install(TARGETS rdz_proto_gen LIBRARY DESTINATION ra_duvuvi_zaz.libs)
endif()
