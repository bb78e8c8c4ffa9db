# nlohmann-json for the Windows cross build. The library is header-only, so Debian's headers serve
# as they are. Only the nlohmann directory is exposed (through a link in the build tree), never
# /usr/include itself, whose C library headers are Linux's and must not shadow mingw's.
set(nlohmann_json_headers /usr/include/nlohmann)
if(NOT EXISTS ${nlohmann_json_headers}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "${nlohmann_json_headers}/json.hpp missing: install nlohmann-json3-dev")
  return()
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(nlohmann_json_include ${CMAKE_BINARY_DIR}/nlohmann_json-include)
  file(MAKE_DIRECTORY ${nlohmann_json_include})
  file(CREATE_LINK ${nlohmann_json_headers} ${nlohmann_json_include}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${nlohmann_json_include})
endif()
