# Configures the project with a relative ZEL_BIN in a scratch build directory and expects the
# configure step to fail with a message that says to give an absolute path.
# Run as: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P refuses_relative_zel_bin.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}" -DZEL_BIN=relative/zel
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK_DIR}")
if(status EQUAL 0)
  message(FATAL_ERROR "configuring with -DZEL_BIN=relative/zel succeeded; it must be refused:\n${out}${err}")
endif()
string(REGEX REPLACE "[ \n]+" " " err_flat "${err}")
foreach(expected "ZEL_BIN must be an absolute path, got: relative/zel" "-DZEL_BIN=$PWD/relative/zel")
  string(FIND "${err_flat}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not say \"${expected}\":\n${err}")
  endif()
endforeach()
