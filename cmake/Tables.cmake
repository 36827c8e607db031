# Native code generated from the one table of enum values and hand register
# addresses, src/python/enum_tables.json (scripts/gen_enums.py).
find_package(Python 3.8 REQUIRED COMPONENTS Interpreter)
set(RDZ_ENUM_TABLES ${CMAKE_CURRENT_SOURCE_DIR}/src/python/enum_tables.json)
set(RDZ_GEN_ENUMS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/gen_enums.py)
set(RDZ_TABLES_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)

function(rdz_generate_from_tables target mode output)
  add_custom_command(OUTPUT ${RDZ_TABLES_OUT}/${output}
    COMMAND ${Python_EXECUTABLE} ${RDZ_GEN_ENUMS} ${mode} ${RDZ_ENUM_TABLES} ${RDZ_TABLES_OUT}/${output}
    DEPENDS ${RDZ_ENUM_TABLES} ${RDZ_GEN_ENUMS}
    COMMENT "Generating ${output}" VERBATIM)
  target_sources(${target} PRIVATE ${RDZ_TABLES_OUT}/${output})
endfunction()

file(MAKE_DIRECTORY ${RDZ_TABLES_OUT}/orvex/ops)
rdz_generate_from_tables(rdz_core --registers orvex/ops/register_map.hpp)
target_include_directories(rdz_core PUBLIC ${RDZ_TABLES_OUT})
