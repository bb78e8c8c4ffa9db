# GoogleTest for the Windows cross build: Debian's libgtest-dev holds Linux libraries only, so
# GoogleTest is built here from the sources that Debian's googletest package ships.
set(googletest_sources /usr/src/googletest)
if(NOT EXISTS ${googletest_sources}/CMakeLists.txt)
  message(FATAL_ERROR "${googletest_sources} missing: install the googletest package")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${googletest_sources} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)
# find_package(GTest) looks for a package file first: ours hands it the targets built above.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/windows-packages/GTest CACHE PATH
    "GoogleTest package for the Windows build" FORCE)
