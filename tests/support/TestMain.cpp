// The test programs' main: gtest's, after the choice every product program
// makes first (Crypto::keepOpenSslUntilExit), so that a Qt pool thread still
// ending at exit is not reported as a leak of OpenSSL's per-thread state. A
// sanitizer's report of a process the tests started fails the program too.
#include "common/Crypto.h"
#include "support/SanitizerReports.h"
#include "support/SkipStatus.h"

#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    SanitizerReports::install();
    Crypto::keepOpenSslUntilExit();
    testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    return SanitizerReports::printStartedProcesses() ? 1 : TestSupport::exitStatus(result);
}
