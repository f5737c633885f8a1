/*
 * Exercises the file-backed store of stop requests, receipts and owner records against real files,
 * so that modes, links and inode numbers are the filesystem's own. Each test starts from a fresh
 * private root folder with an integrated-auth subfolder; the fixture's helpers plant a lease, an
 * account or raw bytes there, and a Store opened on that root then reads or writes them. Refusals
 * are compared by their exact Error, not merely as failures. The last test sends a request through
 * verifiedRequest, which joins the stored request, the current owner, the app bundle on disk and a
 * trust callback.
 */
#include "handshakes/ReceiverUpdateTermination.h"

#include "common/ReceiverMcpEndpoints.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace ReceiverUpdateTermination;

namespace {

// A fixed clock in milliseconds, handed to the calls that judge expiry, so no result depends on
// the machine's time.
constexpr std::int64_t now = 1'800'000'000'000;
const std::string endpoint(ReceiverMcpEndpoints::productionConnect);
using RequestRead = std::expected<std::optional<Request>, Error>;
using ReceiptRead = std::expected<std::optional<Receipt>, Error>;

// Tests build their Store from root_ themselves, so a test can change the folders first or open
// the same folder by another path.
class ReceiverUpdateTerminationStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both folders need exactly mode 0700, since the store answers Error::folder for anything
        // like 0750 or 0755. mkdir applies the umask, which can only take bits away, so the usual
        // umasks leave 0700 as it is.
        root_ = folder_ / "Movra Receiver PROD";
        ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((root_ + "/integrated-auth").c_str(), 0700), 0);
    }

    // The lease, request and receipt live in this subfolder. The account file does not: it sits
    // one level up, directly in root_.
    std::string shared(const std::string& name) const { return root_ + "/integrated-auth/" + name; }

    // Replaces the whole content and then sets the mode with chmod, so the umask has no say in the
    // result. Opening follows a symbolic link already at the path, so a test that planted a link
    // has to remove it before calling this again.
    static void put(const std::string& path, const std::string& bytes, mode_t mode = 0600)
    {
        // The temporary stream is closed at the end of this statement, so the bytes are written
        // before the mode changes, even when the new mode is read-only.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // A file that cannot be opened gives an empty string, the same as an empty file, so compare
    // the result only with text that is not empty.
    static std::string contents(const std::string& path)
    {
        std::string bytes;
        if (std::FILE* file = std::fopen(path.c_str(), "rbe")) {
            char buffer[4096];
            std::size_t count = 0;
            while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, count);
            std::fclose(file);
        }
        return bytes;
    }

    // Counts every entry of integrated-auth, hidden ones too but not those in subfolders, so a
    // temporary file left behind by a write raises the number.
    std::size_t entries() const
    {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_ + "/integrated-auth")) ++count;
        return count;
    }

    // Writes a lease that is valid at now, with the given top-level keys replaced. A null value
    // means the key is left out: {"nonce", nullptr} gives a lease with no nonce at all, not one
    // holding null.
    void lease(nlohmann::json changes = nlohmann::json::object()) const
    {
        // The expiry is one minute after now. The "extra" key stays in on purpose of the format: a
        // lease may carry unknown keys, whereas a request with one is refused.
        nlohmann::json value{{"version", 2},        {"endpoint", endpoint}, {"appPid", 4242},
                             {"appInstanceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                             {"nonce", std::string(43, 'N')}, {"phase", "active"},
                             {"accountId", "acct-1"}, {"expiresAt", now + 60000}, {"extra", "ignored"}};
        value.update(changes);
        // The loop walks changes and erases from value, two separate objects, so the erasing does
        // not disturb the iterator.
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().is_null()) value.erase(it.key());
        }
        put(shared("app.json"), value.dump());
    }

    // Follows the same rule as lease(), null meaning an absent key, but writes to root_. Its
    // account id and endpoint match the default lease, which an active lease needs to get an
    // owner.
    void account(nlohmann::json changes = nlohmann::json::object()) const
    {
        nlohmann::json value{{"appAccountId", "acct-1"}, {"endpoint", endpoint},
                             {"generation", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}};
        value.update(changes);
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().is_null()) value.erase(it.key());
        }
        put(root_ + "/account.json", value.dump());
    }

    // The scope here is only well-formed, 64 hex digits, and is not the one Store::owner computes.
    // A test that goes through verifiedRequest must therefore put the real owner in first.
    static Request request()
    {
        return Request{.version = 1,
                       .attempt = Attempt{.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                          .owner = Owner{.pid = 4242,
                                                         .instance = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                                         .nonce = std::string(43, 'N'),
                                                         .endpoint = endpoint,
                                                         .scope = std::string(64, 'c')},
                                          .receiverPID = 4343,
                                          .deadlineMs = now + 90000},
                       .command = Command::stop};
    }

    TestSupport::TempDir folder_;
    std::string root_;
};

} // namespace

TEST_F(ReceiverUpdateTerminationStore, WrittenRecordsAreExactPrivateFilesReadBackWhole)
{
    const Store store(root_);
    EXPECT_EQ(store.request(), RequestRead(std::nullopt)) << "no file is no request";
    ASSERT_TRUE(store.write(request()));
    const Receipt receipt{.version = 1, .attempt = request().attempt, .status = Status::readyToExit};
    ASSERT_TRUE(store.write(receipt));
    EXPECT_EQ(store.request(), RequestRead(request()));
    EXPECT_EQ(store.receipt(), ReceiptRead(receipt));
    struct stat status {};
    // lstat looks at the entry itself, so a link in the receipt's place would not pass with the
    // mode of its target.
    ASSERT_EQ(::lstat(shared("update-stop-receipt.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(entries(), 2u) << "no temporary file left";

    // An unsupported version is refused on writing, and the request stored earlier must still be
    // readable afterwards.
    Request later = request();
    later.version = 2;
    EXPECT_EQ(store.write(later), std::unexpected(Error::keys));
    EXPECT_EQ(store.request(), RequestRead(request()));
}

TEST_F(ReceiverUpdateTerminationStore, UntrustedRequestFilesAreRefusedWithTheirReason)
{
    const Store store(root_);
    const std::string valid = encode(request());
    // Each row plants one file that differs from an accepted one in a single respect. The lambdas
    // capture nothing, which lets them convert to plain function pointers; what they need comes in
    // as arguments.
    struct Case {
        const char* name;
        void (*plant)(const std::string& path, const std::string& valid);
        Error error;
    };
    // Padding uses spaces, which JSON allows after the value, so size is the only reason to refuse
    // the 16385-byte file. The FIFO has no writer: a plain blocking open for reading would hang
    // here instead of failing.
    const Case cases[] = {
        {"mode 0644", [](const std::string& p, const std::string& v) { put(p, v, 0644); }, Error::wrongMode},
        {"mode 0400", [](const std::string& p, const std::string& v) { put(p, v, 0400); }, Error::wrongMode},
        {"symbolic link",
         [](const std::string& p, const std::string& v) {
             // The link's target is a valid request with mode 0600, so only the link itself can be
             // the cause of the refusal.
             put(p + ".real", v);
             ::symlink((p + ".real").c_str(), p.c_str());
         },
         Error::link},
        {"FIFO", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }, Error::notRegular},
        {"16385 bytes",
         [](const std::string& p, const std::string& v) { put(p, v + std::string(16385 - v.size(), ' ')); },
         Error::tooLarge},
        {"extra key",
         [](const std::string& p, const std::string& v) { put(p, "{\"note\":1," + v.substr(1)); }, Error::keys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = shared("update-stop-request.json");
        // Both names are cleared before each row: put() would write through a leftover link, and
        // mkfifo and symlink fail when the name exists. Removing an absent file is no error.
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".real");
        c.plant(path, valid);
        EXPECT_EQ(store.request(), RequestRead(std::unexpected(c.error)));
    }
    // The same bytes padded to exactly the limit are read.
    std::filesystem::remove(shared("update-stop-request.json"));
    // 16384 bytes is the last accepted size, one less than the refused row above.
    put(shared("update-stop-request.json"), valid + std::string(16384 - valid.size(), ' '));
    EXPECT_EQ(store.request(), RequestRead(request()));
}

TEST_F(ReceiverUpdateTerminationStore, AnUntrustedReceiptIsNeverReplaced)
{
    const Store store(root_);
    // The content is not a receipt either, yet the answer is about the mode. The old bytes stay
    // and no temporary file is added.
    put(shared("update-stop-receipt.json"), "keep", 0644);
    const Receipt receipt{.version = 1, .attempt = request().attempt, .status = Status::failed};
    EXPECT_EQ(store.write(receipt), std::unexpected(Error::wrongMode));
    EXPECT_EQ(contents(shared("update-stop-receipt.json")), "keep");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ReceiverUpdateTerminationStore, FoldersMustBeTheUsersExactly0700AndAreNeverMade)
{
    const Receipt receipt{.version = 1, .attempt = request().attempt, .status = Status::failed};
    // The first half loosens the subfolder and the second the root, each restored before the next
    // check, so every refusal has one cause.
    ASSERT_EQ(::chmod((root_ + "/integrated-auth").c_str(), 0755), 0);
    EXPECT_EQ(Store(root_).request(), RequestRead(std::unexpected(Error::folder)));
    EXPECT_EQ(Store(root_).write(receipt), std::unexpected(Error::folder));
    ASSERT_EQ(::chmod((root_ + "/integrated-auth").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0750), 0);
    EXPECT_EQ(Store(root_).request(), RequestRead(std::unexpected(Error::folder)));
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);

    const std::string alias = folder_ / "alias";
    ASSERT_EQ(::symlink(root_.c_str(), alias.c_str()), 0);
    EXPECT_EQ(Store(alias).request(), RequestRead(std::unexpected(Error::folder)));
    // With a trailing slash the system resolves the link, and even lstat reports the real folder
    // behind it. This form must be refused like the plain alias.
    EXPECT_EQ(Store(alias + "/").request(), RequestRead(std::unexpected(Error::folder)));
    const std::string missing = folder_ / "missing";
    EXPECT_EQ(Store(missing).write(receipt), std::unexpected(Error::folder));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(ReceiverUpdateTerminationStore, OwnerOfAnActiveLeaseIsBoundToTheAccountAndItsGeneration)
{
    lease();
    account();
    const auto owner = Store(root_).owner(endpoint, true, now);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, 4242);
    EXPECT_EQ(owner->instance, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(owner->nonce, std::string(43, 'N'));
    EXPECT_EQ(owner->endpoint, endpoint);
    // For an active lease the scope covers phase, endpoint, account id and generation, in this
    // order. A new generation thus gives another scope, and so another owner.
    EXPECT_EQ(owner->scope, scope({"active", endpoint, "acct-1", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}));

    account({{"retired", false}});
    EXPECT_TRUE(Store(root_).owner(endpoint, true, now));
    // A generation may be a hyphenated UUID or 32 lower-case hex digits.
    account({{"generation", "0123456789abcdef0123456789abcdef"}});
    EXPECT_TRUE(Store(root_).owner(endpoint, true, now));
}

TEST_F(ReceiverUpdateTerminationStore, LockedLeaseNeedsNoAccountFile)
{
    // The lease still names an account, but when locked only the phase and endpoint enter the
    // scope, and no account.json is written in this test.
    lease({{"phase", "locked"}});
    const auto owner = Store(root_).owner(endpoint, true, now);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->scope, scope({"locked", endpoint}));
}

TEST_F(ReceiverUpdateTerminationStore, OwnerRefusals)
{
    struct Case {
        const char* name;
        nlohmann::json lease;
        nlohmann::json account;
        bool requireFresh;
        Error error;
    };
    const auto none = nlohmann::json::object();
    // Every row changes one key of one file. 2147483648 is one more than the largest signed 32-bit
    // number, and an expiry equal to now already counts as expired.
    const Case cases[] = {
        {"lease version 1", {{"version", 1}}, none, false, Error::owner},
        {"other endpoint", {{"endpoint", "https://dev.movra.app/mcp"}}, none, false, Error::owner},
        {"pid as text", {{"appPid", "4242"}}, none, false, Error::owner},
        {"pid past 32 bits", {{"appPid", 2147483648LL}}, none, false, Error::owner},
        {"unknown phase", {{"phase", "idle"}}, none, false, Error::owner},
        {"no nonce", {{"nonce", nullptr}}, none, false, Error::owner},
        {"expired", {{"expiresAt", now}}, none, true, Error::owner},
        {"no expiry when freshness counts", {{"expiresAt", nullptr}}, none, true, Error::owner},
        {"lease of another account", {{"accountId", "acct-2"}}, none, false, Error::owner},
        {"retired account", none, {{"retired", true}}, false, Error::owner},
        {"account of another endpoint", none, {{"endpoint", "https://movra.app/mcp"}}, false, Error::owner},
        {"generation upper-case hex", none, {{"generation", std::string(32, 'A')}}, false, Error::owner},
        {"generation of 31", none, {{"generation", std::string(31, 'a')}}, false, Error::owner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are rewritten for each row, so no change carries over from the row before.
        lease(c.lease);
        account(c.account);
        EXPECT_EQ(Store(root_).owner(endpoint, c.requireFresh, now), std::unexpected(c.error));
    }
    // Expiry is looked at only when freshness counts.
    lease({{"expiresAt", nullptr}});
    account();
    EXPECT_TRUE(Store(root_).owner(endpoint, false, now));

    // A missing file is reported as Error::owner, while a file that is there but has a wrong mode
    // or broken JSON keeps its own reason.
    std::filesystem::remove(root_ + "/account.json");
    EXPECT_EQ(Store(root_).owner(endpoint, false, now), std::unexpected(Error::owner));
    account();
    ::chmod((root_ + "/account.json").c_str(), 0644);
    EXPECT_EQ(Store(root_).owner(endpoint, false, now), std::unexpected(Error::wrongMode));
    // account.json still has mode 0644 here, yet the answer is Error::owner: the lease's problem
    // is reported ahead of the account's.
    std::filesystem::remove(shared("app.json"));
    EXPECT_EQ(Store(root_).owner(endpoint, false, now), std::unexpected(Error::owner));
    put(shared("app.json"), "{\"version\":");
    EXPECT_EQ(Store(root_).owner(endpoint, false, now), std::unexpected(Error::json));
}

TEST_F(ReceiverUpdateTerminationStore, AnUnchangedReceiptIsNotWrittenAgain)
{
    const Store store(root_);
    const Receipt cancelled{.version = 1, .attempt = request().attempt, .status = Status::cancelledWithoutStop};
    ASSERT_TRUE(store.writeIfChanged(cancelled));
    struct stat first {};
    ASSERT_EQ(::lstat(shared("update-stop-receipt.json").c_str(), &first), 0);
    ASSERT_TRUE(store.writeIfChanged(cancelled));
    struct stat again {};
    ASSERT_EQ(::lstat(shared("update-stop-receipt.json").c_str(), &again), 0);
    // An equal inode number shows that no new file was put in place of the first.
    EXPECT_EQ(again.st_ino, first.st_ino) << "the same file, not a replacement";

    Receipt stopped = cancelled;
    stopped.status = Status::userStopped;
    ASSERT_TRUE(store.writeIfChanged(stopped));
    EXPECT_EQ(store.receipt(), ReceiptRead(stopped));

    // put() restores mode 0600, so only the content is bad. A receipt that cannot be decoded
    // counts as changed and is written over.
    put(shared("update-stop-receipt.json"), "not json");
    ASSERT_TRUE(store.writeIfChanged(stopped));
    EXPECT_EQ(store.receipt(), ReceiptRead(stopped));
    ::chmod(shared("update-stop-receipt.json").c_str(), 0644);
    // The stored content equals the new receipt, but the mode is checked all the same, so equality
    // does not hide the refusal.
    EXPECT_EQ(store.writeIfChanged(stopped), std::unexpected(Error::wrongMode));
}

TEST_F(ReceiverUpdateTerminationStore, OnlyARequestForThisReceiverFromTheTrustedCurrentOwnerCounts)
{
    // The receiver's bundle lies inside the desktop app's, and the outer app is found from the
    // receiver's own bundle path.
    const std::string outer = folder_ / "Movra Desktop.app";
    const std::string helper = outer + "/Contents/Helpers/Movra Desktop Receiver.app";
    std::filesystem::create_directories(helper + "/Contents/MacOS");
    // The executable path and identifier given to the trust check come from this plist. The outer
    // executable itself is never created here.
    put(outer + "/Contents/Info.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.movra.web-desktop.prod</string>"
        "<key>CFBundleExecutable</key><string>MovraDesktop</string></dict></plist>",
        0644);
    put(helper + "/Contents/MacOS/MovraDesktopReceiver", "", 0755);
    const Receiver receiver{.pid = 4343, .endpoint = endpoint, .bundlePath = helper,
                            .executablePath = helper + "/Contents/MacOS/MovraDesktopReceiver"};
    lease();
    account();
    const Store store(root_);
    const auto owner = store.owner(endpoint, false, now);
    ASSERT_TRUE(owner);

    // Keeps the arguments of each trust call. The identifier arrives as a string_view and is
    // copied, since the view need not outlive the call.
    struct Checked {
        std::int32_t pid;
        std::string expected;
        std::string identifier;
        std::string own;
    };
    std::vector<Checked> checks;
    // A default-constructed expected<void> holds success, so the callback agrees until a test step
    // assigns an error. The lambda captures by reference and sees each later change.
    std::expected<void, Error> answer;
    const TrustCheck trust = [&](std::int32_t pid, const std::string& expected, std::string_view identifier,
                                 const std::string& own) {
        checks.push_back({pid, expected, std::string(identifier), own});
        return answer;
    };

    EXPECT_EQ(verifiedRequest(store, receiver, now, trust), RequestRead(std::nullopt));
    Request good = request();
    // The request must carry the owner the store finds now, with its computed scope, in place of
    // the placeholder from request().
    good.attempt.owner = *owner;
    ASSERT_TRUE(store.write(good));
    EXPECT_EQ(verifiedRequest(store, receiver, now, trust), RequestRead(good));
    // One call in total also proves that the earlier read, with no request file, did not reach the
    // trust check.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].pid, 4242);
    EXPECT_EQ(checks[0].expected, outer + "/Contents/MacOS/MovraDesktop");
    EXPECT_EQ(checks[0].identifier, "com.movra.web-desktop.prod");
    EXPECT_EQ(checks[0].own, receiver.executablePath);

    answer = std::unexpected(Error::trust);
    EXPECT_EQ(verifiedRequest(store, receiver, now, trust), RequestRead(std::unexpected(Error::trust)));
    // Back to success before the table below, so its Error::trust rows can only come from the
    // bundle or executable lookup, not from the callback.
    answer = {};

    struct Case {
        const char* name;
        void (*change)(Request&, Receiver&);
        Error error;
    };
    const Case cases[] = {
        {"another receiver", [](Request&, Receiver& r) { r.pid = 4344; }, Error::request},
        {"expired", [](Request& q, Receiver&) { q.attempt.deadlineMs = now; }, Error::request},
        {"another environment", [](Request&, Receiver& r) { r.endpoint = ReceiverMcpEndpoints::development; },
         Error::request},
        {"an earlier owner", [](Request& q, Receiver&) { q.attempt.owner.nonce = std::string(43, 'O'); }, Error::owner},
        {"no outer app", [](Request&, Receiver& r) { r.bundlePath = "/Movra Desktop Receiver.app"; }, Error::trust},
        {"no own executable", [](Request&, Receiver& r) { r.executablePath += ".absent"; }, Error::trust},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row works on copies of the request and receiver, and the record of calls is emptied
        // first, so that an empty list speaks for this row alone.
        Request changed = good;
        Receiver who = receiver;
        c.change(changed, who);
        ASSERT_TRUE(store.write(changed));
        checks.clear();
        EXPECT_EQ(verifiedRequest(store, who, now, trust), RequestRead(std::unexpected(c.error)));
        EXPECT_TRUE(checks.empty()) << "nothing is checked further";
    }
    // The lease may have expired: this check does not look at freshness.
    lease({{"expiresAt", now - 1}});
    // The loop left its last changed request on disk, so the good one is written again. Expiry is
    // no part of the scope, so the owner in it still matches the rewritten lease.
    ASSERT_TRUE(store.write(good));
    EXPECT_EQ(verifiedRequest(store, receiver, now, trust), RequestRead(good));
}
