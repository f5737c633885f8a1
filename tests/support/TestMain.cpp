// The test programs' main: gtest's, after the choice every product program
// makes first (Crypto::keepOpenSslUntilExit), so that a Qt pool thread still
// ending at exit is not reported as a leak of OpenSSL's per-thread state.
#include "common/Crypto.h"

#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    Crypto::keepOpenSslUntilExit();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
