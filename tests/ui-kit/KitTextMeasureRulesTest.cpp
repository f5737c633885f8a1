/*
 * Checks how keepCommands() ties "/reload-plugins" together with word joiners, and a separator to
 * the text before it with a no-break space.
 */
#include "ui-kit/KitTextMeasureRules.h"

#include <gtest/gtest.h>

namespace {

TEST(KitTextMeasureRules, TheReloadCommandIsJoinedAndKeptAfterItsSeparator)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"연결됨", "연결됨"},
        {"", ""},
        {"/reload-plugins", "/\u2060reload-\u2060plugins"},
        {"다시 불러오기 · /reload-plugins", "다시 불러오기\u00A0\u00B7 /\u2060reload-\u2060plugins"},
        {"/reload-plugins 후 /reload-plugins", "/\u2060reload-\u2060plugins 후 /\u2060reload-\u2060plugins"},
        // Only a separator with the command right after it is kept together.
        {"a · b", "a · b"},
        {"a ·/reload-plugins", "a ·/\u2060reload-\u2060plugins"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto once = KitTextMeasure::keepCommands(c.text);
        EXPECT_EQ(once, c.expected);
        // A second pass must change nothing, so text that has already been through keepCommands()
        // can be passed in again without collecting more joiners.
        EXPECT_EQ(KitTextMeasure::keepCommands(once), once);
    }
}

} // namespace
