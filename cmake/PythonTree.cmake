# A build tree serves the interpreter it was first configured for: FindPython
# keeps that one's headers in the cache and, given an interpreter of another
# version or ABI, reports them missing, as if headers were to be installed.
# Say what is wrong instead. Trees are named by scripts/build_tag.py's tag,
# one per interpreter (the Makefile's build/<tag>/ and the wheel's).
find_package(Python 3.8 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/build_tag.py
  OUTPUT_VARIABLE rdz_python_tag OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(DEFINED CACHE{RDZ_PYTHON_TAG} AND NOT RDZ_PYTHON_TAG STREQUAL rdz_python_tag)
  message(FATAL_ERROR "The build tree ${CMAKE_BINARY_DIR} was configured for a ${RDZ_PYTHON_TAG} "
    "interpreter, not for ${Python_EXECUTABLE} (${rdz_python_tag}). Configure another tree for it "
    "(`make PYTHON=...` keeps one per interpreter, build/<tag>/), or this one anew with `cmake --fresh`.")
endif()
set(RDZ_PYTHON_TAG ${rdz_python_tag} CACHE INTERNAL "The interpreter this build tree serves (scripts/build_tag.py)")
