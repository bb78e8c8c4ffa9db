# SQLite for every build: the official amalgamation of one pinned release (scripts/fetch-sqlite puts
# it into third_party/sqlite), compiled as one static library, so Linux and Windows run the same
# SQLite with the same options. Extension loading is left out: the tool never loads one, and a
# static program that carries the loader drags in dlopen.
set(sqlite_dir ${CMAKE_SOURCE_DIR}/third_party/sqlite)
if(NOT EXISTS ${sqlite_dir}/sqlite3.c OR NOT EXISTS ${sqlite_dir}/sqlite3.h)
  message(FATAL_ERROR "SQLite amalgamation missing in ${sqlite_dir}: run scripts/fetch-sqlite first")
endif()

add_library(sqlite3_amalgamation STATIC ${sqlite_dir}/sqlite3.c)
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC ${sqlite_dir})
target_compile_definitions(sqlite3_amalgamation PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION)
target_link_libraries(sqlite3_amalgamation PUBLIC Threads::Threads)
if(NOT WIN32)
  target_link_libraries(sqlite3_amalgamation PUBLIC m)
endif()
# Third-party code: no warnings.
target_compile_options(sqlite3_amalgamation PRIVATE -w)
if(WIN32 OR SANITIZE OR BUILD_FUZZERS)
  # One large translation unit on the critical path of these builds: -O1 halves its compile time,
  # and their tests spend their time starting processes, not in SQLite. Sanitizer and fuzz builds
  # check our code, not SQLite's: left uninstrumented, as a system library would be.
  target_compile_options(sqlite3_amalgamation PRIVATE -O1)
  if(SANITIZE OR BUILD_FUZZERS)
    target_compile_options(sqlite3_amalgamation PRIVATE -fno-sanitize=all)
  endif()
endif()
add_library(SQLite::SQLite3 ALIAS sqlite3_amalgamation)
