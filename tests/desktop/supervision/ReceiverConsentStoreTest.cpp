/*
 * Runs ReceiverConsentStore against real folders and files and checks both its answers and what
 * stays on disk. The fixture owns a temporary tree; some of its helpers put bytes and modes there
 * behind the store's back, and others look at the result without asking the store. An operation
 * gives either a value or an Unsafe, which pairs the offending name with a Reason. The tables of
 * folder and file faults delete the tree before a case, because a bad mode or link left by one
 * case would decide the result of the next.
 */
#include "desktop/supervision/ReceiverConsentStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace {

using Reason = ReceiverConsentStore::Reason;

// Members are public because the case tables' lambdas reach them through a ConsentStore&, which a
// derived test class could not do with protected ones.
class ConsentStore : public ::testing::Test {
public:
    // Declared first: root, shared and store are initialised from it in this order.
    TestSupport::TempDir temp;
    std::string root = temp / "Library/Application Support/Movra Desktop Receiver";
    std::string shared = root + "/integrated-auth";
    ReceiverConsentStore store{root};

    // Places a file without the store's own checks on size and mode. A failed assertion leaves
    // this helper but not the test that called it.
    void plant(const std::string& name, const std::string& bytes, mode_t mode = 0600)
    {
        ASSERT_TRUE(store.prepare());
        const std::string path = shared + "/" + name;
        // The unnamed stream closes at the end of the statement, so the bytes are on disk before
        // the mode changes and before the store looks.
        std::ofstream(path, std::ios::binary) << bytes;
        // An explicit chmod gives the exact mode whatever the umask, and lets a read-only file be
        // filled first.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // Gives an empty string for a missing file as well as for an empty one, so tests pair it with
    // exists where the difference matters. It follows links.
    std::string contents(const std::string& name) const
    {
        std::ifstream in(shared + "/" + name, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Looks at a link itself, not its target. The mask keeps the set-id and sticky bits, so a
    // stray one fails an equality check with 0700; a missing path gives 0.
    static mode_t modeOf(const std::string& path)
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    // Counts a dangling link as present, since lstat does not follow it.
    bool exists(const std::string& path) const
    {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
};

TEST_F(ConsentStore, MissingAllowedFilesReadAsNothingAndTheFoldersAreMadePrivate)
{
    for (const char* name : {"refresh-request.json", "notification-status.json", "app.json"}) {
        SCOPED_TRACE(name);
        auto read = store.read(name);
        // Two layers: the outer result holds because nothing failed, and the inner optional is
        // empty because there is no file.
        ASSERT_TRUE(read);
        EXPECT_FALSE(*read);
    }
    // Nothing called prepare here, so the reads alone made these folders.
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(shared), 0700u);
    // The folders made above it are as private.
    EXPECT_EQ(modeOf(temp / "Library"), 0700u);
    EXPECT_EQ(modeOf(temp / "Library/Application Support"), 0700u);
}

TEST_F(ConsentStore, NamesOutsideTheListAreRefusedByEveryOperationEvenWhenPresent)
{
    ASSERT_TRUE(store.prepare());
    // Written directly, as the store refuses this name. The file has an acceptable mode, which
    // leaves the name as the reason for refusal.
    std::ofstream(shared + "/update-stop-request.json") << "{}";
    ::chmod((shared + "/update-stop-request.json").c_str(), 0600);
    for (const char* name : {"update-stop-request.json", "../app.json", "", ".app.json.tmp"}) {
        SCOPED_TRACE(name);
        const ReceiverConsentStore::Unsafe refused{name, Reason::notAllowed};
        EXPECT_EQ(store.read(name).error(), refused);
        EXPECT_EQ(store.write(name, "{}").error(), refused);
        EXPECT_EQ(store.remove(name, {}).error(), refused);
        // The callback offers content, so the refusal cannot come from it declining to write.
        EXPECT_EQ(store.replace(name, [](auto&) { return std::optional<std::string>("{}"); }).error(), refused);
    }
    EXPECT_TRUE(exists(shared + "/update-stop-request.json"));
}

TEST_F(ConsentStore, UnsafeFoldersFailEveryOperation)
{
    struct Case {
        const char* label;
        std::function<void(ConsentStore&)> arrange;
        // The last component of the folder at fault, which the error reports in place of the file
        // asked for.
        std::string name;
        Reason reason;
    };
    const std::vector<Case> cases{
        {"state root 0755", [](ConsentStore& t) { ::chmod(t.root.c_str(), 0755); },
         "Movra Desktop Receiver", Reason::wrongMode},
        {"shared folder 0750", [](ConsentStore& t) { ::chmod(t.shared.c_str(), 0750); },
         "integrated-auth", Reason::wrongMode},
        {"shared folder a link to a private folder", [](ConsentStore& t) {
             // The moved folder keeps its private mode, so the link is the one thing wrong. A
             // store that followed it would write into elsewhere, which the last check of the loop
             // looks for.
             std::filesystem::rename(t.shared, t.root + "/elsewhere");
             std::filesystem::create_directory_symlink(t.root + "/elsewhere", t.shared);
         }, "integrated-auth", Reason::symbolicLink},
        {"shared folder a file", [](ConsentStore& t) {
             // Works because prepare has just made the folder and it is still empty; this call
             // does not delete a filled one.
             std::filesystem::remove(t.shared);
             std::ofstream(t.shared) << "x";
         }, "integrated-auth", Reason::notRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(temp / "Library");
        ASSERT_TRUE(store.prepare());
        c.arrange(*this);
        const ReceiverConsentStore::Unsafe expected{c.name, c.reason};
        // Preparing again reports the fault and does not repair it.
        EXPECT_EQ(store.prepare().error(), expected);
        EXPECT_EQ(store.read("app.json").error(), expected);
        EXPECT_EQ(store.write("app.json", "{}").error(), expected);
        EXPECT_EQ(store.remove("app.json", {}).error(), expected);
        EXPECT_EQ(store.replace("app.json", [](auto&) { return std::optional<std::string>("{}"); }).error(), expected);
        EXPECT_FALSE(exists(root + "/elsewhere/app.json"));
    }
}

TEST_F(ConsentStore, StateRootThatIsALinkOrAnotherUsersFolderIsRefused)
{
    ASSERT_TRUE(store.prepare());
    const std::string link = temp / "linked-root";
    std::filesystem::create_directory_symlink(root, link);
    // The link leads to a root that has just passed prepare, so the link itself is what gets
    // refused.
    EXPECT_EQ(ReceiverConsentStore(link).read("app.json").error().reason, Reason::symbolicLink);
    // /tmp belongs to root with mode 1777: refused whoever runs the test.
    const auto foreign = ReceiverConsentStore("/tmp").read("app.json");
    ASSERT_FALSE(foreign);
    // Run as root the owner matches and the mode is at fault; run as another user the owner may be
    // reported first.
    EXPECT_TRUE(foreign.error().reason == Reason::wrongOwner || foreign.error().reason == Reason::wrongMode);
    EXPECT_FALSE(exists("/tmp/integrated-auth"));
}

TEST_F(ConsentStore, UnsafeFilesAreNeitherReadNorReplacedNorRemoved)
{
    struct Case {
        const char* label;
        std::function<void(ConsentStore&)> arrange;
        Reason reason;
    };
    const std::vector<Case> cases{
        {"mode 0644", [](ConsentStore& t) { t.plant("app.json", R"({"a":"b"})", 0644); }, Reason::wrongMode},
        {"mode 0400", [](ConsentStore& t) { t.plant("app.json", R"({"a":"b"})", 0400); }, Reason::wrongMode},
        {"symbolic link to a private file", [](ConsentStore& t) {
             // The target is a good file, so a refusal must come from the link and not from what
             // it points to.
             t.plant("preparation-status.json", R"({"a":"b"})");
             std::filesystem::create_symlink("preparation-status.json", t.shared + "/app.json");
         }, Reason::symbolicLink},
        {"FIFO", [](ConsentStore& t) {
             ASSERT_TRUE(t.store.prepare());
             ASSERT_EQ(::mkfifo((t.shared + "/app.json").c_str(), 0600), 0);
         }, Reason::notRegular},
        {"65537 bytes", [](ConsentStore& t) { t.plant("app.json", std::string(65537, ' ')); }, Reason::tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(temp / "Library");
        c.arrange(*this);
        // Opening a FIFO for reading would block until a writer came, so its contents are left
        // alone here and below.
        const std::string before = c.reason == Reason::notRegular ? std::string() : contents("app.json");
        const ReceiverConsentStore::Unsafe expected{"app.json", c.reason};
        EXPECT_EQ(store.read("app.json").error(), expected);
        EXPECT_EQ(store.write("app.json", R"({"new":"x"})").error(), expected);
        EXPECT_EQ(store.remove("app.json", {}).error(), expected);
        // Shows whether replace ran the callback; it must stay false, as the checks come before
        // the content is handed over.
        bool asked = false;
        const auto replaced = store.replace("app.json", [&](auto&) {
            asked = true;
            return std::optional<std::string>(R"({"new":"x"})");
        });
        EXPECT_EQ(replaced.error(), expected);
        EXPECT_FALSE(asked) << "a file that fails a check is not handed on";
        EXPECT_TRUE(exists(shared + "/app.json"));
        if (c.reason != Reason::notRegular) {
            EXPECT_EQ(contents("app.json"), before);
        }
        // Exactly one entry: in the link case the sound preparation-status.json beside it is not
        // reported.
        EXPECT_EQ(store.inspect(), std::vector<ReceiverConsentStore::Unsafe>{expected});
        EXPECT_FALSE(ReceiverConsentStore::describe(expected).empty());
    }
}

TEST_F(ConsentStore, SizesAreBoundedOnBothSides)
{
    // 65536 bytes is the largest accepted size; one more is refused, on writing here and on
    // reading in the test above.
    ASSERT_TRUE(store.write("response.json", std::string(65536, 'x')));
    auto read = store.read("response.json");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->size(), 65536u);
    EXPECT_EQ(modeOf(shared + "/response.json"), 0600u);

    // Refused before any file or folder is touched.
    std::filesystem::remove_all(temp / "Library");
    EXPECT_EQ(store.write("response.json", std::string(65537, 'x')).error(),
              (ReceiverConsentStore::Unsafe{"response.json", Reason::tooLarge}));
    // No folder came back, so the size check runs before the folders are prepared.
    EXPECT_FALSE(exists(temp / "Library"));
}

TEST_F(ConsentStore, WriteReplacesWholeAndLeavesNoTemporaryFile)
{
    ASSERT_TRUE(store.write("app.json", R"({"version":1})"));
    ASSERT_TRUE(store.write("app.json", R"({"version":2})"));
    EXPECT_EQ(**store.read("app.json"), R"({"version":2})");
    for (const auto& entry : std::filesystem::directory_iterator(shared)) {
        const auto name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".") && name.ends_with(".tmp")) << name;
    }
    // An empty file is content too.
    ASSERT_TRUE(store.write("inbox-check.json", ""));
    // The inner optional holds an empty string, unlike a missing file, where it holds nothing.
    EXPECT_EQ(**store.read("inbox-check.json"), "");
}

// The lease's read and write in one: what is there is handed over, and only
// what comes back is written, whole.
TEST_F(ConsentStore, ReplaceHandsOverTheContentAndWritesOnlyWhatComesBack)
{
    std::vector<std::optional<std::string>> seen;
    // Builds a callback that records what it was given and returns next. next is copied, as the
    // argument is gone by the time replace calls; seen is shared, so the calls add to one list.
    const auto answer = [&](std::optional<std::string> next) {
        return [&seen, next](const std::optional<std::string>& current) {
            seen.push_back(current);
            return next;
        };
    };
    EXPECT_EQ(store.replace("app.json", answer(R"({"version":1})")), true);
    // False means the callback gave nothing back and the file stayed as it was; it is not an
    // error.
    EXPECT_EQ(store.replace("app.json", answer(std::nullopt)), false);
    EXPECT_EQ(**store.read("app.json"), R"({"version":1})");
    EXPECT_EQ(store.replace("app.json", answer(R"({"version":2})")), true);
    EXPECT_EQ(store.replace("app.json", answer(std::string(65537, 'x'))).error(),
              (ReceiverConsentStore::Unsafe{"app.json", Reason::tooLarge}));
    EXPECT_EQ(**store.read("app.json"), R"({"version":2})");
    // Four calls, four entries: no file at first, version 1 twice because the second call wrote
    // nothing, then version 2 for the oversized answer, which was refused only after the callback
    // had run.
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, R"({"version":1})", R"({"version":1})",
                                                              R"({"version":2})"}));
    EXPECT_EQ(modeOf(shared + "/app.json"), 0600u);
    for (const auto& entry : std::filesystem::directory_iterator(shared)) {
        const auto name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".") && name.ends_with(".tmp")) << name;
    }
}

TEST_F(ConsentStore, RemoveOnlyWhenEveryGivenTextStillMatches)
{
    const std::string request = R"({"requestId":"R1","nonce":"N1","count":3})";
    struct Case {
        const char* label;
        std::string content;
        // Keys and the text each must hold in the stored object; a single mismatch keeps the file.
        std::map<std::string, std::string> matching;
        bool removed;
    };
    const std::vector<Case> cases{
        {"all match", request, {{"requestId", "R1"}, {"nonce", "N1"}}, true},
        {"one value differs", request, {{"requestId", "R1"}, {"nonce", "N2"}}, false},
        {"a key missing", request, {{"appInstanceId", "A"}}, false},
        {"a number is not text", request, {{"count", "3"}}, false},
        {"a JSON array", R"(["requestId","R1"])", {}, false},
        {"empty matching removes any object", request, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        plant("lifecycle-request.json", c.content);
        auto result = store.remove("lifecycle-request.json", c.matching);
        ASSERT_TRUE(result);
        // A mismatch is a normal answer of false, so the result itself still succeeds.
        EXPECT_EQ(*result, c.removed);
        EXPECT_EQ(exists(shared + "/lifecycle-request.json"), !c.removed);
    }
    ::unlink((shared + "/lifecycle-request.json").c_str());
    EXPECT_EQ(store.remove("lifecycle-request.json", {}), false);
    plant("lifecycle-request.json", "not json");
    // Bytes that do not parse are an error, while the parsed array above just gave false. The file
    // stays in both cases.
    EXPECT_EQ(store.remove("lifecycle-request.json", {}).error().reason, Reason::invalidJson);
    EXPECT_TRUE(exists(shared + "/lifecycle-request.json"));
}

} // namespace
