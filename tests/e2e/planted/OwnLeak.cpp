// A planted fault: a test program whose one test passes but leaks a block of
// its own. Its leak must show in its own output and fail it (ci-planted.sh).
#include <gtest/gtest.h>

#include <string>

namespace {

[[gnu::noinline]] void leakAString()
{
    static_cast<void>(new std::string(64, 'x'));
}

TEST(PlantedOwnLeak, PassesButLeaks)
{
    leakAString();
    SUCCEED();
}

} // namespace
