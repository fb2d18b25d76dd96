# Run after a test program is built: counts its tests and writes CTest entries to CTEST_FILE,
# one per shard of about TESTS_PER_SHARD tests (GoogleTest's own sharding deals the tests out in
# turn, so a suite's slow tests spread over several shards). A process per shard keeps the
# start-up cost (the program loads the web engine and the media libraries) to a few dozen
# starts, and the shards still run side by side.
#
# Variables: TEST_EXECUTABLE, TEST_NAME (the program's name), CTEST_FILE, TIMEOUT, TESTS_PER_SHARD,
# LOCK (a CTest resource lock its shards hold, or empty).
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

# A test line is indented under its suite's line.
string(REGEX MATCHALL "\n  [^\n]+" tests "${listing}")
list(LENGTH tests count)
math(EXPR shards "(${count} + ${TESTS_PER_SHARD} - 1) / ${TESTS_PER_SHARD}")
if(shards LESS 1)
  set(shards 1)
endif()

set(properties "WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] TIMEOUT ${TIMEOUT}")
if(LOCK)
  # The locked shards run one after another, so together they are the longest chain of the
  # run: a high cost makes CTest start them first, and the unlocked programs fill the other
  # slots beside them instead of leaving the chain to run alone at the end.
  string(APPEND properties " RESOURCE_LOCK ${LOCK} COST 1000")
endif()
set(content "")
math(EXPR last "${shards} - 1")
foreach(index RANGE ${last})
  math(EXPR number "${index} + 1")
  set(entry "${TEST_NAME}.${number}of${shards}")
  string(APPEND content
    "add_test([=[${entry}]=] [==[${TEST_EXECUTABLE}]==])\n"
    "set_tests_properties([=[${entry}]=] PROPERTIES ${properties}"
    " ENVIRONMENT \"GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}\")\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
