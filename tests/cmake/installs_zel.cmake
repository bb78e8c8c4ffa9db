# Installs the build into a scratch prefix and runs the installed zel once: the install rule must put
# the tool, and only what a user runs, in PREFIX/bin.
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DSUFFIX=... [-DEMULATOR=...] -P installs_zel.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

set(installed "${WORK_DIR}/prefix/bin/zel${SUFFIX}")
file(GLOB_RECURSE everything RELATIVE "${WORK_DIR}/prefix" "${WORK_DIR}/prefix/*")
if(NOT everything STREQUAL "bin/zel${SUFFIX}")
  message(FATAL_ERROR "the install must hold exactly bin/zel${SUFFIX}, it holds: ${everything}")
endif()

execute_process(
  COMMAND ${EMULATOR} "${installed}" --help
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed zel --help exited ${status}:\n${out}${err}")
endif()
string(FIND "${out}" "usage: zel <subcommand>\n" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "the installed zel --help printed no usage text:\n${out}${err}")
endif()
