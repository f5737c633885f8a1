// A planted fault: a leak of ours through QtCore's allocator (qstrdup), as a
// web engine callback of ours made one. QtCore is built without frame
// pointers, so only a full unwind of each allocation shows the frame that
// called it; a fast one goes from qstrdup straight to that frame's caller,
// which in the engine's callback was the engine, whose leaks are excused.
#include <QByteArray>

#include <gtest/gtest.h>

namespace {

[[gnu::noinline]] char* keepANameThroughQt()
{
    return qstrdup("planted");
}

TEST(PlantedLeakThroughQt, PassesButLeaks)
{
    static_cast<void>(keepANameThroughQt());
    SUCCEED();
}

} // namespace
