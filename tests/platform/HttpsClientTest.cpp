/*
 * Runs the HTTPS client against a local host that stands in for the update host. The fixture
 * starts that host on a temporary directory and hands its trust settings, an authority and a
 * connection mapping, to the client. The tests cover successful answers, refusals with their exact
 * error, the deadline, certificate checks, downloads to a file and the reuse of one connection.
 * Limits pair a size cap in bytes with a time span.
 */
#include "platform/HttpsClient.h"

#include "UpdateHostStandIn.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// The order of the members matters: the host is built from the directory's path, and the client
// from the host's trust. Each test gets a fresh set, so no connection is carried over from one
// test to the next.
class HttpsClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(dir.path() + "/feed.xml") << "<feed/>";
        ASSERT_TRUE(host.ready());
    }
    TestSupport::TempDir dir;
    TestSupport::UpdateHostStandIn host{dir.path()};
    Https::Client client{host.trust()};
    // Far beyond any answer's time, even on a loaded machine: only the
    // deadline test times anything.
    Https::Limits limits{1024, 60s};
};

TEST_F(HttpsClientTest, GetsAFileFromTheHostUnderItsOwnName)
{
    auto body = client.get(host.url("/feed.xml"), limits);
    ASSERT_TRUE(body.has_value()) << Https::describe(body.error().error);
    EXPECT_EQ(*body, "<feed/>");
}

TEST_F(HttpsClientTest, IgnoresProxySettingsFromTheEnvironment)
{
    // libcurl would otherwise send the call through whatever these name.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, "http://127.0.0.1:1", 1);
    auto body = client.get(host.url("/feed.xml"), limits);
    // Unset before the first assertion, because a failing ASSERT leaves the test at once and the
    // settings would remain for later tests in the same process.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    ASSERT_TRUE(body.has_value()) << Https::describe(body.error().error);
    EXPECT_EQ(*body, "<feed/>");
}

TEST_F(HttpsClientTest, RefusesWhatItMustNotTake)
{
    struct Case {
        std::string url;
        Https::Failure failure;
        bool transient;
    };
    // The cap is 1024, so 1025 is one byte too many. The chunked variant announces no length, so
    // the excess shows only while reading. Status 0 means that no answer came. Only the 503 and
    // the refused connection may succeed on a later try and count as transient.
    const std::vector<Case> cases{
        {host.url("/redirect/feed.xml"), {Https::Error::redirect, 302}, false},
        {host.url("/status/404"), {Https::Error::status, 404}, false},
        {host.url("/status/503"), {Https::Error::status, 503}, true},
        {host.url("/big/1025"), {Https::Error::tooLarge, 200}, false},
        {host.url("/big-chunked/1025"), {Https::Error::tooLarge, 200}, false},
        {"http://" + host.host() + "/feed.xml", {Https::Error::badUrl, 0}, false},
        {"HTTPS://" + host.host() + "/feed.xml", {Https::Error::badUrl, 0}, false},
        {"https://localhost:1/feed.xml", {Https::Error::connect, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto body = client.get(c.url, limits);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error(), c.failure);
        EXPECT_EQ(body.error().transient(), c.transient);
    }
    // Exactly at the cap is fine.
    auto exact = client.get(host.url("/big-chunked/1024"), limits);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), 1024u);
}

TEST_F(HttpsClientTest, EndsASlowAnswerAtTheDeadline)
{
    const auto start = std::chrono::steady_clock::now();
    auto body = client.get(host.url("/slow"), {1024, 300ms});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().error, Https::Error::timeout);
    EXPECT_TRUE(body.error().transient());
    // The error says the deadline ended it; the bound is only a safety net.
    EXPECT_LT(took, TestSupport::scaled(60s));
}

TEST_F(HttpsClientTest, TrustsOnlyTheAuthorityItWasGiven)
{
    // The system's authorities do not know the test's host certificate.
    Https::Client untrusting{{"", host.trust().connectTo}};
    // The connection mapping is kept, so the call still arrives at the test host and fails on its
    // certificate, not on finding the host.
    auto body = untrusting.get(host.url("/feed.xml"), limits);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().error, Https::Error::tls);
    // Nor does the right authority make another name acceptable, even with a
    // connection to the same address kept from a call under the right name.
    Https::Trust both = host.trust();
    // An entry has the form host:port:address:port. The text after the last colon of the existing
    // entry is the port the test host listens on, so the second name leads to the same place.
    both.connectTo.push_back("other.movra.app:443:127.0.0.1:" + both.connectTo[0].substr(both.connectTo[0].rfind(':') + 1));
    Https::Client otherName{both};
    // This call has to succeed first, since it leaves the open connection that the next one must
    // not borrow.
    ASSERT_TRUE(otherName.get(host.url("/feed.xml"), limits).has_value());
    auto renamed = otherName.get("https://other.movra.app/feed.xml", limits);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().error, Https::Error::tls);
}

TEST_F(HttpsClientTest, DownloadsToANewPrivateFileAndLeavesNoneOnFailure)
{
    const std::string target = dir.path() + "/download";
    // These downloads bring their own cap, because 5000 bytes would exceed the 1024 of the
    // fixture.
    auto bytes = client.download(host.url("/big/5000"), target, {10'000, 60s});
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, 5000u);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 5000);
    // The mask covers the special bits as well as the permissions, so a stray setuid or sticky bit
    // would fail too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // An existing file is never overwritten.
    auto again = client.download(host.url("/big/5000"), target, {10'000, 60s});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().error, Https::Error::io);

    // The first path is one byte over the cap of 10,000, the other two fail by their status. All
    // share one target name, which works only if each failure leaves no file behind.
    for (const std::string path : {"/big/10001", "/status/404", "/redirect/big/10"}) {
        SCOPED_TRACE(path);
        const std::string failed = dir.path() + "/failed";
        EXPECT_FALSE(client.download(host.url(path), failed, {10'000, 60s}).has_value());
        EXPECT_NE(::access(failed.c_str(), F_OK), 0);
    }
}

// The sockets of this process by inode: descriptor and whether it is a network one.
std::map<std::string, std::pair<int, bool>> sockets()
{
    // Keyed by the link text, which contains the inode, because a descriptor number can be reused
    // for a different socket once the first is closed.
    std::map<std::string, std::pair<int, bool>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // The descriptor that lists this folder is among the entries, and one may vanish before it
        // is read. Whatever cannot be read or is no socket is skipped.
        if (error || !target.starts_with("socket:")) continue;
        const int fd = std::stoi(entry.path().filename().string());
        int domain = 0;
        socklen_t size = sizeof domain;
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size);
        found[target] = {fd, domain == AF_INET || domain == AF_INET6};
    }
    return found;
}

TEST_F(HttpsClientTest, KeepsOneConnectionForTheNextCallsAndFromStartedPrograms)
{
    // Taken before the first call, so that the listening socket of the test host and others
    // already open are not counted as the client's.
    const auto before = sockets();
    // The network sockets opened since; every socket left is closed on exec.
    const auto opened = [&] {
        std::set<std::string> added;
        for (const auto& [inode, socket] : sockets()) {
            if (before.contains(inode)) continue;
            EXPECT_NE(::fcntl(socket.first, F_GETFD) & FD_CLOEXEC, 0) << inode;
            if (socket.second) added.insert(inode);
        }
        return added;
    };
    ASSERT_TRUE(client.get(host.url("/feed.xml"), limits).has_value());
    const auto first = opened();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(client.post(host.url("/echo"), "{}", "application/json", limits).has_value());
    auto download = client.download(host.url("/big/10"), dir.path() + "/download", limits);
    ASSERT_TRUE(download.has_value());
    // Comparing inodes and not just counts shows that it is the same connection: one closed and
    // replaced by another would also give a count of one.
    EXPECT_EQ(opened(), first);
}

TEST_F(HttpsClientTest, PostsABodyWithItsType)
{
    // The explicit length of 3 keeps the NUL in the middle. Built from the literal alone, the
    // string would end after the first letter.
    auto answer = client.post(host.url("/echo"), std::string("a\0b", 3), "application/json", limits);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::string("a\0b", 3));
}

} // namespace
