# SQLite for the Windows build: the official amalgamation (scripts/fetch-sqlite puts it into
# third_party/sqlite), compiled as one static library. The Linux build uses the system's SQLite.
set(sqlite_dir ${CMAKE_SOURCE_DIR}/third_party/sqlite)
if(NOT EXISTS ${sqlite_dir}/sqlite3.c OR NOT EXISTS ${sqlite_dir}/sqlite3.h)
  message(FATAL_ERROR "SQLite amalgamation missing in ${sqlite_dir}: run scripts/fetch-sqlite first")
endif()

add_library(sqlite3_amalgamation STATIC ${sqlite_dir}/sqlite3.c)
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC ${sqlite_dir})
target_compile_definitions(sqlite3_amalgamation PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION)
# One large translation unit on the critical path of the build: -O1 halves its compile time, and
# the tests spend their time starting processes, not in SQLite. Third-party code: no warnings.
target_compile_options(sqlite3_amalgamation PRIVATE -O1 -w)
add_library(SQLite::SQLite3 ALIAS sqlite3_amalgamation)
