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

# hv_test(name dir libs...): one GoogleTest program per test folder, registered with CTest as one
# entry per test suite (cmake/GTestSuites.cmake). Programs named in HV_SERIAL_TEST_PROGRAMS (the
# real web engine's, whose page loads stall when the machine is saturated) run alone, never beside
# other tests. Each test's steps are bounded inside the program (tests/support/hang_guard.h); the
# CTest time-out is only the last resort for a suite.
function(hv_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} hvtestsupport GTest::gtest GTest::gmock GTest::gtest)
  set(serial OFF)
  if(name IN_LIST HV_SERIAL_TEST_PROGRAMS)
    set(serial ON)
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${name}> -DTEST_NAME=${name}
      -DCTEST_FILE=${ctest_file} -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -DTIMEOUT=1800
      -DSERIAL=${serial} -P ${CMAKE_SOURCE_DIR}/cmake/GTestSuites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # A program that was not built shows as a failing entry rather than as no tests at all.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\n"
    "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
