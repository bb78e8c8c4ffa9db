# Installs the build into a scratch prefix as the README says (stripped) and runs the installed zel
# once: the install rule must put the tool, and only what a user runs, in PREFIX/bin, without the
# debug information of the build, and the tool must say which version it is.
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DSUFFIX=... -DBUILT=... -DVERSION=... [-DEMULATOR=...]
#         -P installs_zel.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix" --strip
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

set(installed "${WORK_DIR}/prefix/bin/zel${SUFFIX}")
file(GLOB_RECURSE everything RELATIVE "${WORK_DIR}/prefix" "${WORK_DIR}/prefix/*")
if(NOT everything STREQUAL "bin/zel${SUFFIX}")
  message(FATAL_ERROR "the install must hold exactly bin/zel${SUFFIX}, it holds: ${everything}")
endif()

file(SIZE "${installed}" installed_size)
file(SIZE "${BUILT}" built_size)
if(NOT installed_size LESS built_size)
  message(FATAL_ERROR "the installed zel (${installed_size} bytes) was not stripped: the build's has ${built_size}")
endif()

execute_process(
  COMMAND ${EMULATOR} "${installed}" --version
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed zel --version exited ${status}:\n${out}${err}")
endif()
if(NOT out STREQUAL "zel ${VERSION}\n")
  message(FATAL_ERROR "the installed zel --version printed \"${out}\", not \"zel ${VERSION}\":\n${err}")
endif()
