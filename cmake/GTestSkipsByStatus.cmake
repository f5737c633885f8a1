# gtest_discover_tests runs this after each build of a test program, in place
# of CMake's own script (cmake/Movra.cmake): CMake's discovery, less the skip
# pattern it gives every test. CTest counts a match of that pattern as a skip
# whatever the exit status, so a skip line before an abort or a failing exit
# read as a skip; a test skips by its exit status alone (SKIP_RETURN_CODE,
# which tests/support/TestMain.cpp returns).
include("${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake")
file(READ "${CTEST_FILE}" script)
set(pattern " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
string(FIND "${script}" "${pattern}" at)
string(FIND "${script}" "add_test(" tests)
if(at EQUAL -1 AND NOT tests EQUAL -1)
  message(FATAL_ERROR "${CTEST_FILE}: CMake's discovery no longer writes the skip pattern this script takes out")
endif()
string(REPLACE "${pattern}" "" script "${script}")
file(WRITE "${CTEST_FILE}" "${script}")
