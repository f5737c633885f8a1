/*
 * Checks which values are accepted as the user's runtime folder. The first test looks at the text
 * alone: set, absolute, within the length limit and without NUL bytes. The second makes real
 * folders, links and files, and expects a path back only for a private folder of this user,
 * written in its plain form.
 */
#include "platform/RuntimeDirectory.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

TEST(RuntimeDirectory, OnlyAnAbsoluteSetValueIsTheFolder)
{
    using RuntimeDirectory::Error;
    using namespace std::string_literals;
    struct Case {
        std::optional<std::string> value;
        std::expected<std::string, Error> result;
    };
    // The slash and the r's add up to exactly maxBytes, so this value still fits and one more
    // character is too many.
    const std::string longest = "/" + std::string(RuntimeDirectory::maxBytes - 1, 'r');
    // The value with a NUL needs the s suffix; without it the text would end at "/run/u" and be a
    // valid absolute path.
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

TEST(RuntimeDirectory, OnlyAPrivateFolderOfThisUserIsUsed)
{
    using RuntimeDirectory::Error;
    TestSupport::TempDir temp;
    const std::string base = temp.path();
    // The mode is set by a separate chmod because the umask would otherwise remove bits, such as
    // the write bits of 01777.
    const auto folder = [&](const std::string& name, mode_t mode) {
        const std::string path = base + "/" + name;
        std::filesystem::create_directory(path);
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string own = folder("own", 0700);
    const std::string shared = folder("shared", 01777);
    const std::string group = folder("group", 0750);
    const std::string link = base + "/link";
    std::filesystem::create_directory_symlink(own, link);
    const std::string file = base + "/file";
    // The file gets mode 0700, so that its type is the only thing wrong with it.
    std::ofstream(file) << "";
    ::chmod(file.c_str(), 0700);
    struct Case {
        std::string value;
        std::expected<std::string, Error> result;
    };
    std::vector<Case> cases{
        {own, own},
        {shared, std::unexpected(Error::notPrivate)},
        {group, std::unexpected(Error::notPrivate)},
        // Named other than by its own path: "link/" has the status of the
        // link's target, the person's own private folder.
        {link, std::unexpected(Error::notPlain)},
        {link + "/", std::unexpected(Error::notPlain)},
        {link + "/.", std::unexpected(Error::notPlain)},
        {own + "/", std::unexpected(Error::notPlain)},
        {base + "/./own", std::unexpected(Error::notPlain)},
        {base + "//own", std::unexpected(Error::notPlain)},
        {file, std::unexpected(Error::notPrivate)},
        {base + "/missing", std::unexpected(Error::notPrivate)},
        {"relative", std::unexpected(Error::unusable)},
    };
    // Another user's folder: root can make one to look at.
    if (::getuid() == 0) {
        // Mode 0700 again, which leaves the owner as the sole reason to refuse it.
        const std::string foreign = folder("foreign", 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({foreign, std::unexpected(Error::notPrivate)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(RuntimeDirectory::privateFolder(c.value), c.result);
    }
}
