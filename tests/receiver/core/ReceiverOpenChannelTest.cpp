#include "receiver/core/ReceiverOpenChannel.h"

#include "receiver/core/ReceiverTestBundle.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using Message = ReceiverOpenChannel::Message;
using namespace std::chrono_literals;

TEST(ReceiverOpenChannel, MessagesReadBackExactly)
{
    const Message open{Message::Kind::open, "/r", {}};
    const Message urls{Message::Kind::urls, "/r", {"movra-desktop-receiver://open", "movra-desktop-receiver://onboarding"}};
    for (const auto& message : {open, urls}) {
        const std::string line = ReceiverOpenChannel::encode(message);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(ReceiverOpenChannel::parse(line.substr(0, line.size() - 1)), message);
    }
    for (const char* line : {R"({"version":2,"kind":"open","root":"/r"})", R"({"version":1,"kind":"open"})",
                             R"({"version":1,"kind":"open","root":"/r","x":1})",
                             R"({"version":1,"kind":"urls","root":"/r","urls":[5]})",
                             R"({"version":1,"kind":"close","root":"/r"})"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ReceiverOpenChannel::parse(line));
    }
}

TEST(ReceiverOpenChannel, APostReachesTheListenerEvenUnderALongRoot)
{
    ReceiverTest::TemporaryDirectory directory;
    const std::string root = directory.path() + "/" + std::string(120, 'r');
    std::filesystem::create_directory(root);
    auto channel = ReceiverOpenChannel::listen(root);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(ReceiverOpenChannel::post(root, {Message::Kind::open, root, {}}, 1s));
    EXPECT_TRUE(ReceiverOpenChannel::post(root, {Message::Kind::urls, root, {"movra-desktop-receiver://open"}}, 1s));
    const auto messages = channel->accept(1s);
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].kind, Message::Kind::open);
    EXPECT_EQ(messages[0].root, root);
    EXPECT_EQ(messages[1].urls, std::vector<std::string>{"movra-desktop-receiver://open"});

    channel.reset();
    EXPECT_FALSE(std::filesystem::exists(root + "/receiver-app.sock"));
    EXPECT_FALSE(ReceiverOpenChannel::post(root, {Message::Kind::open, root, {}}, 200ms));
}

TEST(ReceiverOpenChannel, AStaleSocketIsReplacedButAnotherFileIsNot)
{
    ReceiverTest::TemporaryDirectory directory;
    {
        auto first = ReceiverOpenChannel::listen(directory.path());
        ASSERT_TRUE(first);
        auto second = ReceiverOpenChannel::listen(directory.path());
        ASSERT_TRUE(second);
        EXPECT_TRUE(ReceiverOpenChannel::post(directory.path(), {Message::Kind::open, directory.path(), {}}, 1s));
        EXPECT_EQ(second->accept(1s).size(), 1U);
    }
    ReceiverTest::writeText(directory.path() + "/receiver-app.sock", "data");
    EXPECT_FALSE(ReceiverOpenChannel::listen(directory.path()));
    EXPECT_EQ(ReceiverTest::readText(directory.path() + "/receiver-app.sock"), "data");
}

TEST(ReceiverOpenChannel, APeerOfAnotherUserIsIgnored)
{
    if (::getuid() != 0) GTEST_SKIP() << "needs root to post as another user";
    ReceiverTest::TemporaryDirectory directory;
    ::chmod(directory.path().c_str(), 0755);
    auto channel = ReceiverOpenChannel::listen(directory.path());
    ASSERT_TRUE(channel);
    ::chmod((directory.path() + "/receiver-app.sock").c_str(), 0777);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const bool sent =
            ReceiverOpenChannel::post(directory.path(), {Message::Kind::open, directory.path(), {}}, 1s);
        ::_exit(sent ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(channel->accept(200ms).empty());
}
