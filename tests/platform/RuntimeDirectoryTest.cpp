#include "platform/RuntimeDirectory.h"

#include <gtest/gtest.h>

#include <string>

TEST(RuntimeDirectory, OnlyAnAbsoluteSetValueIsTheFolder)
{
    using RuntimeDirectory::Error;
    using namespace std::string_literals;
    struct Case {
        std::optional<std::string> value;
        std::expected<std::string, Error> result;
    };
    const std::string longest = "/" + std::string(RuntimeDirectory::maxBytes - 1, 'r');
    const Case cases[] = {
        {std::nullopt, std::unexpected(Error::unset)},
        {"", std::unexpected(Error::unset)},
        {"/run/user/1000", "/run/user/1000"},
        {"run/user/1000", std::unexpected(Error::unusable)},
        {"/run/u\0ser"s, std::unexpected(Error::unusable)},
        {longest, longest},
        {longest + "r", std::unexpected(Error::unusable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EXPECT_EQ(RuntimeDirectory::from(c.value), c.result);
    }
}
