/*
 * Exercises the readers of a receiver's private state folder against real files in a temporary
 * directory, and then the receipt checks and the lookup of a bundle's service endpoint. The
 * fixture makes the state root with mode 0700 and plants files with chosen bytes and modes, and
 * each test compares what the readers return. Readers that return an expected tell three results
 * apart: a value, an empty optional when nothing is there, and Failure::invalid when something is
 * there but may not be used. The receipt tests touch no disk; they pass JSON text, a pid and a
 * fixed clock to the matchers.
 */
#include "desktop/supervision/ReceiverPrivateFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using Failure = ReceiverPrivateFiles::Failure;

// The answer of a reader that succeeded; a failure is reported and reads as "nothing".
template <typename T>
std::optional<T> answered(const std::expected<std::optional<T>, Failure>& result)
{
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The test is already marked failed here, so the empty result below cannot
    // hide a failure from a caller that expects "nothing".
    EXPECT_TRUE(result.has_value());
    return result ? *result : std::nullopt;
}
constexpr const char* endpoint = "https://movra.example/mcp";

class PrivateFilesTest : public ::testing::Test {
public:
    // The declaration order matters: root is built from temp, and files from root.
    TestSupport::TempDir temp;
    std::string root = temp / "Movra Desktop Receiver";
    ReceiverPrivateFiles files{root, endpoint};

    void SetUp() override { ASSERT_EQ(::mkdir(root.c_str(), 0700), 0); }
    // Replaces the named file rather than rewriting it. Without the unlink, a link left under that
    // name would be written through, and an old file's mode could refuse the open.
    void plant(const std::string& name, const std::string& bytes, mode_t mode = 0600)
    {
        const std::string path = root + "/" + name;
        ::unlink(path.c_str());
        // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file closed before a test reads it.
        std::ofstream(path, std::ios::binary) << bytes;
        // Set explicitly because the mode of a newly created file depends on the umask of whoever
        // runs the tests.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    void account(const nlohmann::json& json) { plant("account.json", json.dump()); }
};

TEST_F(PrivateFilesTest, NoStateRootOrNoFileIsNeverAnError)
{
    // The root itself is absent here, while the last check below uses an existing root without the
    // file. Both must read as "nothing", not as a failure.
    ReceiverPrivateFiles missing(temp / "absent", endpoint);
    EXPECT_EQ(answered(missing.privateData("account.json")), (std::optional<std::string>{}));
    EXPECT_EQ(answered(missing.liveLockPID()), (std::optional<std::int32_t>{}));
    EXPECT_EQ(answered(missing.accountEndpoint()), (std::optional<std::string>{}));
    EXPECT_EQ(answered(files.privateData("account.json")), (std::optional<std::string>{}));
}

TEST_F(PrivateFilesTest, UnsafeFilesAndFoldersAreNeverRead)
{
    struct Case {
        const char* label;
        std::function<void(PrivateFilesTest&)> arrange;
    };
    // Each case breaks one condition and leaves the rest in order, so a refusal has a single
    // cause. The FIFO has no writer, so a reader that opened it in blocking mode would hang the
    // test instead of failing it.
    const std::vector<Case> cases{
        {"state root 0750", [](auto& t) { t.plant("account.json", "{}"); ::chmod(t.root.c_str(), 0750); }},
        {"file 0640", [](auto& t) { t.plant("account.json", "{}", 0640); }},
        {"file 0604", [](auto& t) { t.plant("account.json", "{}", 0604); }},
        {"symbolic link", [](auto& t) {
             // The target is a private 0600 file in the same folder, so only the link itself can
             // be the reason for the refusal.
             t.plant("other.json", "{}");
             std::filesystem::create_symlink("other.json", t.root + "/account.json");
         }},
        {"FIFO", [](auto& t) { ASSERT_EQ(::mkfifo((t.root + "/account.json").c_str(), 0600), 0); }},
        {"65536 bytes", [](auto& t) { t.plant("account.json", std::string(65536, ' ')); }},
        {"a folder", [](auto& t) { ::mkdir((t.root + "/account.json").c_str(), 0700); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from an empty root also clears what plant() cannot: its unlink does not remove
        // a folder.
        std::filesystem::remove_all(root);
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        c.arrange(*this);
        EXPECT_EQ(files.privateData("account.json").error(), Failure::invalid);
        EXPECT_EQ(files.accountEndpoint().error(), Failure::invalid);
        // These two readers return a plain optional, so the same refusal shows up as an empty
        // result without a reason.
        EXPECT_FALSE(files.accountGeneration("acct"));
        EXPECT_FALSE(files.bootstrapDeviceID());
        ::chmod(root.c_str(), 0700);
    }
    // The last case left a folder named account.json, which would block the file planted next.
    std::filesystem::remove_all(root);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    plant("account.json", std::string(65535, ' '));
    // The size limit from both sides: 65535 bytes are returned, 65536 were refused above. The
    // content is only spaces, so privateData hands back bytes without requiring JSON.
    EXPECT_EQ((*files.privateData("account.json"))->size(), 65535u);
    // The state root itself a link to a private folder.
    const std::string link = temp / "linked";
    // The link leads to the very root that was just read with success, so the link is all that
    // differs.
    std::filesystem::create_directory_symlink(root, link);
    EXPECT_EQ(ReceiverPrivateFiles(link, endpoint).privateData("account.json").error(), Failure::invalid);
}

TEST_F(PrivateFilesTest, ProcessLockHoldsOnlyDigits)
{
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::string content;
        // The pid the reader must report; an empty one stands for Failure::invalid, not for "no
        // live process".
        std::optional<std::int32_t> pid; // absent: invalid
    };
    // The test's own pid is used because that process is surely alive, so a well-formed lock must
    // be reported. One leading plus sign is accepted as well as digits, but no white space, not
    // even a final newline. 2147483648 is one more than the largest std::int32_t.
    const std::vector<Case> cases{
        {self, ::getpid()},
        {"+" + self, ::getpid()},
        {self + "\n", std::nullopt},
        {" " + self, std::nullopt},
        {"0", std::nullopt},
        {"-" + self, std::nullopt},
        {"", std::nullopt},
        {"2147483648", std::nullopt},
        {"++1", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        plant("receiver-process.lock", c.content);
        const auto read = files.liveLockPID();
        if (c.pid) {
            EXPECT_EQ(answered(read), c.pid);
        } else {
            // Compares the whole result, so a value or an empty optional in place of the failure
            // is reported as a mismatch.
            EXPECT_EQ(read, std::unexpected(Failure::invalid));
        }
    }
}

TEST_F(PrivateFilesTest, LockOfAnEndedProcessIsStaleButAnotherUsersLiveProcessHoldsIt)
{
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // program.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Until it is collected, an ended child is a zombie that still occupies its pid, and a signal
    // probe would still find it.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    plant("receiver-process.lock", std::to_string(child));
    // A well-formed lock whose process is gone reads as "nothing", unlike the malformed locks,
    // which are failures.
    EXPECT_EQ(answered(files.liveLockPID()), (std::optional<std::int32_t>{}));
    // Process 1 is always alive; unprivileged, the probe answers EPERM, never ESRCH.
    plant("receiver-process.lock", "1");
    EXPECT_EQ(answered(files.liveLockPID()), (std::optional<std::int32_t>{1}));
}

TEST_F(PrivateFilesTest, AccountGenerationOnlyForThisAccountAndEndpoint)
{
    const nlohmann::json base{{"endpoint", endpoint}, {"appAccountId", "acct"},
                              {"generation", "0123456789abcdef0123456789abcdef"}};
    struct Case {
        const char* label;
        std::function<void(nlohmann::json&)> change;
        // The account the caller asks for, which need not be the one in the file.
        std::optional<std::string> account;
        std::optional<std::string> generation;
    };
    // Two spellings pass: 32 hex digits in lower case without hyphens, and the hyphenated UUID in
    // upper case. Upper case without hyphens is refused, so letter case and hyphens are not
    // checked independently.
    const std::vector<Case> cases{
        {"32 lower-case hex digits", [](auto&) {}, "acct", "0123456789abcdef0123456789abcdef"},
        {"upper-case UUID", [](auto& j) { j["generation"] = "0A1B2C3D-0000-4000-8000-00000000ABCD"; }, "acct",
         "0A1B2C3D-0000-4000-8000-00000000ABCD"},
        {"32 upper-case hex digits", [](auto& j) { j["generation"] = "0123456789ABCDEF0123456789ABCDEF"; }, "acct", std::nullopt},
        {"31 hex digits", [](auto& j) { j["generation"] = "0123456789abcdef0123456789abcde"; }, "acct", std::nullopt},
        {"another endpoint", [](auto& j) { j["endpoint"] = "https://other.example/mcp"; }, "acct", std::nullopt},
        {"another account", [](auto&) {}, "other", std::nullopt},
        {"no account asked", [](auto&) {}, std::nullopt, std::nullopt},
        {"generation a number", [](auto& j) { j["generation"] = 5; }, "acct", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy for each case, so that one case's change does not carry over into the next.
        auto json = base;
        c.change(json);
        account(json);
        EXPECT_EQ(files.accountGeneration(c.account), c.generation);
    }
    account(base);
    EXPECT_EQ(answered(files.accountEndpoint()), (std::optional<std::string>{endpoint}));
    // An array is valid JSON but has no endpoint key to look up; the reader must answer with a
    // failure rather than "nothing".
    account(nlohmann::json::array());
    EXPECT_EQ(files.accountEndpoint(), std::unexpected(Failure::invalid));
}

TEST_F(PrivateFilesTest, BootstrapDeviceNeedsVersionOneAndAUuid)
{
    const std::string device = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    struct Case {
        nlohmann::json json;
        std::optional<std::string> device;
    };
    // The version must be the number 1: JSON true is refused although it converts to 1 in C++. A
    // missing version is not taken as 1 either.
    const std::vector<Case> cases{
        {{{"bootstrapVersion", 1}, {"deviceId", device}}, device},
        {{{"bootstrapVersion", 2}, {"deviceId", device}}, std::nullopt},
        {{{"bootstrapVersion", true}, {"deviceId", device}}, std::nullopt},
        {{{"bootstrapVersion", 1}, {"deviceId", "not-a-uuid"}}, std::nullopt},
        {{{"deviceId", device}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.dump());
        account(c.json);
        EXPECT_EQ(files.bootstrapDeviceID(), c.device);
    }
}

TEST(ReceiverReceipts, MatchOnlyTheirExactShapeAndTimeWindow)
{
    // A fixed clock makes the edges of the time window exact to the millisecond.
    constexpr std::int64_t now = 1'700'000'000'000;
    auto lockLoss = [](nlohmann::json j) { return ReceiverLockLossReceipt::matches(j.dump(), 77, now); };
    auto personStop = [](nlohmann::json j) { return ReceiverPersonStopReceipt::matches(j.dump(), 77, now); };
    const nlohmann::json loss{{"version", 1}, {"pid", 77}, {"atMs", now}};
    struct Case {
        const char* label;
        nlohmann::json json;
        bool matches;
    };
    // Copies the valid receipt, then replaces the key or adds it if it is new. "reason" is
    // therefore a fourth key, which a lock-loss receipt must not have and a person-stop receipt
    // must.
    auto with = [&](const char* key, nlohmann::json value) {
        auto j = loss;
        j[key] = value;
        return j;
    };
    // Both ends of the window belong to it: atMs may lie from 60000 ms before now to 5000 ms
    // after. With this clock 1699999940000 matches and 1699999939999 does not.
    const std::vector<Case> lossCases{
        {"now", loss, true},
        {"60000 ms ago", with("atMs", now - 60000), true},
        {"60001 ms ago", with("atMs", now - 60001), false},
        {"5000 ms ahead", with("atMs", now + 5000), true},
        {"5001 ms ahead", with("atMs", now + 5001), false},
        {"extra key", with("reason", "x"), false},
        {"pid true", with("pid", true), false},
        {"other pid", with("pid", 78), false},
        {"version 2", with("version", 2), false},
    };
    for (const auto& c : lossCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(lockLoss(c.json), c.matches);
    }
    // Text that does not parse must give false; no exception may reach the caller.
    EXPECT_FALSE(ReceiverLockLossReceipt::matches("not json", 77, now));

    auto stop = [&](const std::string& reason) { return with("reason", reason); };
    // A reason of 1 to 32 characters passes, with lower-case letters and the underscore shown as
    // allowed. The "no reason" case is the receipt that lock loss accepts, so neither kind can
    // pass for the other.
    const std::vector<Case> stopCases{
        {"app_quit", stop("app_quit"), true},
        {"32 characters", stop(std::string(32, 'a')), true},
        {"33 characters", stop(std::string(33, 'a')), false},
        {"upper case", stop("App_quit"), false},
        {"hyphen", stop("app-quit"), false},
        {"empty", stop(""), false},
        {"no reason", loss, false},
    };
    for (const auto& c : stopCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(personStop(c.json), c.matches);
    }
}

TEST(ReceiverServiceEndpoint, ReadFromTheBundlesServiceFile)
{
    TestSupport::TempDir temp(0755);
    const std::string bundle = temp / "Receiver.app";
    const std::string folder = bundle + "/Contents/Resources/receiver";
    std::filesystem::create_directories(folder);
    // The environment key does not disturb the lookup: unlike a receipt, this file may hold more
    // than what is read from it.
    std::ofstream(folder + "/service.json") << R"({"endpoint":"https://movra.example/mcp","environment":"dev"})";
    EXPECT_EQ(ReceiverPrivateFiles::serviceEndpoint(bundle), std::string("https://movra.example/mcp"));
    std::ofstream(folder + "/service.json") << R"({"environment":"dev"})";
    EXPECT_EQ(ReceiverPrivateFiles::serviceEndpoint(bundle), std::unexpected(Failure::invalid));
    std::filesystem::remove(folder + "/service.json");
    // A missing service file is a failure here, whereas a missing account.json reads as "nothing".
    EXPECT_EQ(ReceiverPrivateFiles::serviceEndpoint(bundle), std::unexpected(Failure::invalid));
}

} // namespace
