#pragma once

// How a test program ends: CTest reads a skip from the exit status alone
// (SKIP_RETURN_CODE, MOVRA_TEST_SKIP_STATUS in cmake/Movra.cmake), never from
// a skip line, which a failure or an abort after it must not turn into a skip.

#include <gtest/gtest.h>

namespace TestSupport {

inline constexpr int skipStatus = 77;

// The program's exit status for gtest's `result`: the skip status when the
// one test it ran skipped, as each test CTest discovers runs alone.
inline int exitStatus(int result)
{
    const auto& unit = *testing::UnitTest::GetInstance();
    if (result == 0 && unit.test_to_run_count() == 1 && unit.skipped_test_count() == 1) return skipStatus;
    return result;
}

} // namespace TestSupport
