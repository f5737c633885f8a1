/*
 * Tests the desktop services that reach their implementation through a table obtained from a
 * loader function. Two loaders stand in for a missing and a present module, and both count their
 * calls in one shared counter, so the first test sets it to zero before it compares. The services
 * are made first and used afterwards, because the moment of loading is part of what is checked.
 */
#include "desktop/supervision/DesktopServices.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace {

int asked = 0;
const DesktopServices::Table* none()
{
    ++asked;
    return nullptr;
}
const DesktopServices::Table* built()
{
    ++asked;
    // The static keeps the table for the whole program, yet the counter still rises on every call.
    // A count that stays at 1 therefore shows that the transport did not ask the loader again.
    static const DesktopServices::Table* table = DesktopServices::load(MOVRA_DESKTOP_SERVICES_DIR);
    return table;
}

const Platform::Keychain::Item item{"com.movra.test", "device"};

TEST(DesktopServices, NothingIsLoadedBeforeTheFirstUseAndOnlyOnce)
{
    asked = 0;
    const auto transport = DesktopServices::transport(&built);
    const auto keychain = DesktopServices::keychain(&built);
    EXPECT_EQ(asked, 0);
    // The real client: it refuses any address but https before it connects.
    const auto plain = transport->get("http://movra.example/", {});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().error, Https::Error::badUrl);
    EXPECT_EQ(asked, 1);
    (void)transport->get("http://movra.example/again", {});
    EXPECT_EQ(asked, 1);
}

TEST(DesktopServices, WithoutTheModuleEachServiceSaysSo)
{
    asked = 0;
    const auto transport = DesktopServices::transport(&none);
    const auto got = transport->get("https://movra.example/feed", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error, Https::Error::unavailable);
    // Trying again cannot bring a module that is absent, so this error must not count as
    // transient.
    EXPECT_FALSE(got.error().transient());
    const auto downloaded = transport->download("https://movra.example/a.tar.xz", "/nonexistent/a", {});
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().error, Https::Error::unavailable);
    const auto keychain = DesktopServices::keychain(&none);
    const auto read = keychain->read(item, false, Platform::Keychain::Clock::now());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Platform::Keychain::Error::unavailable);
    const auto added = keychain->add(item, "label", "secret", Platform::Keychain::Clock::now());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), Platform::Keychain::Error::unavailable);
    // This test program has no module beside it.
    const auto extracted = DesktopServices::extract(-1, "/nonexistent", "Movra Desktop.app", {});
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), UpdateArchive::Error::unavailable);
    EXPECT_STRNE(Https::describe(Https::Error::unavailable), "unknown");
    EXPECT_STRNE(UpdateArchive::describe(UpdateArchive::Error::unavailable), "unknown");
}

TEST(DesktopServices, TheModuleExtractsWithItsArchiveReader)
{
    const DesktopServices::Table* table = built();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->extract, nullptr);
    TestSupport::TempDir temp;
    const std::string file = temp / "not-an-archive";
    std::ofstream(file) << "plain text, no archive";
    // The extractor takes an open descriptor and the test closes it after the call, so the caller
    // keeps ownership.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto extracted = table->extract(fd, temp / "out", "Movra Desktop.app", {});
    ::close(fd);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), UpdateArchive::Error::notArchive);
    EXPECT_NE(table->keychain, nullptr);
}

} // namespace
