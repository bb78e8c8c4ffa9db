# The version rule of Debian's own package file (same major version, at least the one asked for).
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
