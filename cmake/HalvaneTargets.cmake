# hv_library(name dir...): a static library of every .cpp under the given folders.
function(hv_library name)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A folder set without sources yet still makes a (empty) library.
    set(sources ${CMAKE_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} STATIC ${sources})
endfunction()

# hv_test(name dir libs...): one GoogleTest program per test folder, registered with CTest.
# Programs named in HV_SERIAL_TEST_PROGRAMS (the real web engine's, whose page loads stall
# when the machine is saturated) run alone, never beside other tests.
function(hv_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} hvtestsupport GTest::gtest GTest::gmock GTest::gtest)
  if(name IN_LIST HV_SERIAL_TEST_PROGRAMS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
