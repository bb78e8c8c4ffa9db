# GoogleTest as built from source by cmake/WindowsGTest.cmake (GTest::gtest, GTest::gtest_main).
if(NOT TARGET GTest::gtest OR NOT TARGET GTest::gtest_main)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "include cmake/WindowsGTest.cmake before find_package(GTest)")
endif()
