# Run by ctest, through the include file tavric_library writes for each test program, before it runs
# any test: lists the program's tests and writes one ctest test per test suite, which runs the
# suite's tests in one process (--gtest_filter=<suite>.*). A test program's start and exit
# under the sanitizers (shadow memory, the leak scan) cost about a tenth of a second of CPU,
# as much as most unit tests themselves: a process per suite instead of per test spares about
# two thirds of them. The list is written again only when the program or this script is newer than it.
#
# Inputs (-D or set before include): TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_PROPERTIES (a list
# of property names and values for every suite's test), CTEST_FILE (the file written),
# DISCOVERY_TIMEOUT (seconds the listing may take).

function(_tavric_write_suites)
  execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT ${DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not list the tests of ${TEST_EXECUTABLE} (exit ${rc}):\n${listing}${listing_err}")
  endif()

  set(props "")
  foreach(p IN LISTS TEST_PROPERTIES)
    string(APPEND props " [==[${p}]==]")
  endforeach()

  # gtest lists "Suite." (a typed suite adds "  # TypeParam = ...") and then its tests indented
  # by two spaces. A suite counts if it is not disabled and holds a test that is not.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
      set(test "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT test MATCHES "^DISABLED_")
        list(APPEND suites "${suite}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)

  # Each ctest name is the program's (without "_test") and the suite's, "tavric_host_signaling.Negotiation":
  # two programs may hold suites of one name, and ctest runs only one test of a name, in that test's folder.
  get_filename_component(program "${TEST_EXECUTABLE}" NAME)
  string(REGEX REPLACE "_test$" "" program "${program}")
  # A suite whose every test skipped itself is shown as skipped, as one such test was: its output ends with
  # gtest's "[  PASSED  ] 0 tests." and the list of the skipped ones. ctest takes a match over the exit code, so
  # the pattern must not match a suite that failed: there a "[  FAILED  ]" list follows, and "$" (the output's end)
  # does not come after the skipped list.
  set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n?)*$")
  set(content "# Written by cmake/TavricGtestSuites.cmake from ${TEST_EXECUTABLE}'s test list.\n")
  foreach(s IN LISTS suites)
    string(APPEND content
      "add_test([==[${program}.${s}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${s}.*]==])\n"
      "set_tests_properties([==[${program}.${s}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==]${props})\n")
  endforeach()
  if(suites STREQUAL "")
    string(APPEND content "# (no tests)\n")
  endif()
  # Written aside and renamed into place: two ctest runs of one tree at once (scripts/test.sh's two lanes) each
  # write the lists they find stale, and one must never read the other's half-written file.
  string(RANDOM LENGTH 12 tag)
  file(WRITE "${CTEST_FILE}.${tag}" "${content}")
  file(RENAME "${CTEST_FILE}.${tag}" "${CTEST_FILE}")
endfunction()

if(NOT EXISTS "${CTEST_FILE}" OR NOT "${CTEST_FILE}" IS_NEWER_THAN "${TEST_EXECUTABLE}"
   OR NOT "${CTEST_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  _tavric_write_suites()
endif()
