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
# entry per shard of HV_TESTS_PER_SHARD tests (cmake/GTestShards.cmake). The shards of the programs
# named in HV_WEB_ENGINE_TEST_PROGRAMS (the real web engine's, each with an Xvfb and web processes
# of its own) hold one lock, so only one of them runs at a time, beside the other tests. Each
# test's steps are bounded inside the program (tests/support/hang_guard.h); the CTest time-out is
# only the last resort for a shard.
function(hv_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} hvtestsupport GTest::gtest GTest::gmock GTest::gtest)
  set(lock "")
  if(name IN_LIST HV_WEB_ENGINE_TEST_PROGRAMS)
    set(lock web_engine)
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_shards.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${name}> -DTEST_NAME=${name}
      -DCTEST_FILE=${ctest_file} -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -DTIMEOUT=1800
      -DTESTS_PER_SHARD=${HV_TESTS_PER_SHARD} -DLOCK=${lock} -P ${CMAKE_SOURCE_DIR}/cmake/GTestShards.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # A program that was not built shows as a failing entry rather than as no tests at all.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\n"
    "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
