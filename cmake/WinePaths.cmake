# Paths by which test programs start other programs of this build; under wine, which maps drive Z:
# to the Unix root, their Windows form.

# The Windows form of an absolute Unix path: "Z:" and the path with backslashes.
function(wine_windows_path out unix_path)
  string(REPLACE "/" "\\" windows_path "${unix_path}")
  set(${out} "Z:${windows_path}" PARENT_SCOPE)
endfunction()

# The Windows form of the path where executable `target` is built.
function(wine_target_path out target)
  get_target_property(directory ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT directory)
    get_target_property(directory ${target} BINARY_DIR)
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  wine_windows_path(path "${directory}/${name}${CMAKE_EXECUTABLE_SUFFIX}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# The path a test program starts executable `target` by: under wine its Windows path on drive Z:
# (a Unix path is no absolute Windows path there), elsewhere the built file.
function(started_program_path out target)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    wine_target_path(path ${target})
  else()
    set(path "$<TARGET_FILE:${target}>")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
