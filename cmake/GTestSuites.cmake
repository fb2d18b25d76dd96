# Run after a test program is built: lists its test suites and writes one CTest entry per suite
# to CTEST_FILE. One process a suite keeps the start-up cost (the program loads the web engine
# and the media libraries) to a few hundred starts, and suites still run side by side.
#
# Variables: TEST_EXECUTABLE, TEST_NAME (the program's name), CTEST_FILE, TIMEOUT, SERIAL (ON/OFF).
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends with '.', before any "  # TypeParam" note.
  if(line MATCHES "^([A-Za-z_][^ .]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(entry "${TEST_NAME}.${suite}")
    string(APPEND content
      "add_test([=[${entry}]=] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([=[${entry}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
      " TIMEOUT ${TIMEOUT} RUN_SERIAL ${SERIAL})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
