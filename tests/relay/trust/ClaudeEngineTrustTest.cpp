#include "SignedFixtures.h"
#include "common/UniqueFd.h"
#include "relay/trust/ClaudeEngineTrust.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

namespace {

using SignedFixtures::Child;
using SignedFixtures::TempDir;
namespace Fixtures = SignedFixtures;

// The lowest version the check accepts: this one passes while 2.1.327 is refused below. The
// scripted probe spells out the same number in its path, so a raised minimum has to be changed in
// both places.
constexpr const char* cliVersion = "2.1.328";
constexpr const char* desktopVersion = "2.1.400";

// Reads one line and takes the number after its first space, so "x 4242" gives 4242 and a line
// without a space gives -1. Text after the space that is no number makes std::stoi throw. For a
// child run with --spawn the number is the pid of the spawned program, not of the child itself.
std::int32_t announcedPid(Child& child)
{
    const std::string line = child.line();
    const auto space = line.find(' ');
    if (space == std::string::npos) return -1;
    return std::stoi(line.substr(space + 1));
}

// The probe's functions capture this fixture, so they must not outlive the test. GoogleTest builds
// a new fixture for each test, which is why the cache, the counter and the hook start out empty.
class EngineTrustTest : public ::testing::Test {
protected:
    EngineTrustTest()
    {
        probe = ClaudeEngineProbe::system();
        // Reads the member at call time, so a test that assigns another home later moves the probe
        // along with cliPath and desktopPath.
        probe.home = [this]() -> std::expected<std::string, ClaudeNativeFailure> { return home; };
        probe.cache = &cache;
        // Passing the stamp as well as the pid ties the hash to one process: the same pid with
        // another start time or parent is refused. The cache lets the hash of an unchanged file be
        // reused.
        probe.runningSignature = [this](const ProcessStamp& process) {
            return ClaudeEngineTrust::runningEngineHash(process.pid, &cache, &process);
        };
        // The system function is copied out first, because the wrapper that replaces it has to
        // call the original and not itself.
        const auto fileSignature = probe.fileSignature;
        probe.fileSignature = [this, fileSignature](const std::string& path) {
            // Counts attempts, whether or not they succeed. It is atomic because the concurrent
            // test gets here from several threads at once.
            ++fileValidations;
            // The hook runs before the real validation, so whatever it changes happens after the
            // check has begun and before the file's signature is looked at.
            if (duringFileCheck) duringFileCheck();
            return fileSignature(path);
        };
    }

    // The version is the name of the executable file itself here; there is no folder per version.
    std::string cliPath(const std::string& version = cliVersion) const
    {
        return home + "/.local/share/claude/versions/" + version;
    }

    // Here the version is a folder, with a build folder and an app bundle below it. desktopInfo
    // walks up from this path, so the depth of the two must stay in step.
    std::string desktopPath(const std::string& version = desktopVersion) const
    {
        return home + "/Library/Application Support/Claude/claude-code/" + version + "/build-1/claude.app/Contents/MacOS/claude";
    }

    // Installs `program` at `path` and starts it. A check stands for a file
    // only once it has settled: `settle` waits for that first.
    std::unique_ptr<Child> start(const std::string& program, const std::string& path, mode_t mode = 0755,
                                 bool settle = false)
    {
        // The file must be complete and, if asked for, settled before the program starts, since
        // waiting afterwards would let the process run from a file too fresh to be cached.
        Fixtures::copyFile(program, path, mode);
        if (settle) waitForSettled(path);
        auto child = std::make_unique<Child>(std::vector<std::string>{path});
        // The fixture's pid follows the latest start, so a test that starts a second program
        // checks that one from then on.
        pid = announcedPid(*child);
        EXPECT_EQ(pid, child->pid());
        return child;
    }

    // Reads the identity again on each poll, as time has to pass between the file's own times and
    // now. A timeout is recorded as a failure but does not stop the test.
    static void waitForSettled(const std::string& path)
    {
        EXPECT_TRUE(TestSupport::waitUntil([&] {
            const auto file = FileIdentity::read(path);
            return file && CodeSignature::BundleRecords::settledAt(*file, std::chrono::system_clock::now());
        })) << path;
    }

    void desktopInfo(const std::string& version, const std::string& identifier = "com.anthropic.claude-code")
    {
        // Three steps up lead from claude.app/Contents/MacOS/claude to claude.app. The path keeps
        // the default version whatever version is passed in, which is how a test gets a property
        // list that disagrees with its folder.
        const std::string bundle = std::filesystem::path(desktopPath()).parent_path().parent_path().parent_path();
        Fixtures::writeFile(bundle + "/Contents/Info.plist",
                            Fixtures::infoPlist({{"CFBundleIdentifier", identifier},
                                                 {"CFBundleShortVersionString", version},
                                                 {"CFBundleExecutable", "claude"}}),
                            0644);
    }

    // Must stay ahead of home, whose initializer uses it: members are initialized in the order of
    // their declaration.
    TempDir dir;
    std::string home = dir / "home";
    ClaudeEngineCache cache;
    ClaudeEngineProbe probe;
    std::int32_t pid = -1;
    std::atomic<int> fileValidations{0};
    // Empty unless a test sets it, and then called once per file validation.
    std::function<void()> duringFileCheck;
};

// Follows one engine through a first check, a second one answered from the cache and a restart.
TEST_F(EngineTrustTest, SignedCommandLineEngineIsVerifiedAndCached)
{
    auto engine = start(CLAUDE_FAKE_ENGINE, cliPath(), 0755, true);
    const auto host = ClaudeEngineTrust::engine(pid, probe);
    ASSERT_TRUE(host.has_value()) << static_cast<int>(host.error());
    EXPECT_EQ(host->process, ProcessStamp::read(pid).value());
    EXPECT_EQ(host->version, cliVersion);
    // Verifying the file separately shows that the reported hash is that of the installed file,
    // and not merely some hash that agrees with itself.
    EXPECT_EQ(host->codeHash, CodeSignature::verify(cliPath()).value().signing.codeHash);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.reference(cliPath(), FileIdentity::read(cliPath()).value()), host->codeHash);

    // The process is checked again, but the file's hash now comes from the cache, so the
    // validation counter stays at 1.
    const auto again = ClaudeEngineTrust::engine(pid, probe);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(fileValidations, 1) << "an unchanged file is validated once";
    EXPECT_EQ(again->instance(), host->instance());

    // A restarted engine is another instance of the same build.
    engine->end();
    // The same program is copied again, so the code hash is equal; the new process has another pid
    // and start time, and those make the instance differ.
    auto restarted = start(CLAUDE_FAKE_ENGINE, cliPath(), 0755, true);
    const auto next = ClaudeEngineTrust::engine(pid, probe);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->codeHash, host->codeHash);
    EXPECT_NE(next->instance(), host->instance());
}

// Gives each faulty program a valid location and version, so that only the fault named in the
// label can cause the refusal. Faults in signature or content end as proof, faults in file mode as
// unsupported.
TEST_F(EngineTrustTest, NegativeStandInsFailClosed)
{
    struct Case {
        const char* label;
        const char* program;
        std::function<void(const std::string& path)> afterInstall;
        ClaudeNativeFailure failure;
    };
    const auto nothing = [](const std::string&) {};
    const Case cases[] = {
        {"signed for another team", CLAUDE_FAKE_ENGINE_WRONG_TEAM, nothing, ClaudeNativeFailure::proof},
        {"signed under another identifier", CLAUDE_FAKE_ENGINE_WRONG_IDENTIFIER, nothing, ClaudeNativeFailure::proof},
        {"information naming another executable", CLAUDE_FAKE_ENGINE_WRONG_EXECUTABLE, nothing, ClaudeNativeFailure::proof},
        {"unsigned, as every vendor build is here", CLAUDE_FAKE_ENGINE_UNSIGNED, nothing, ClaudeNativeFailure::proof},
        {"modified after signing", CLAUDE_FAKE_ENGINE,
         [](const std::string& path) {
             // Flip a byte of the section headers, which the loader never reads,
             // so the modified program still runs.
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             // A 64-bit ELF header holds the file offset of the section header table in the eight
             // bytes at 0x28. One table entry takes 64 bytes, so adding 64 reaches the first byte
             // of the second entry: a table at 0x3000 has its byte at 0x3040 changed.
             std::uint64_t sectionHeaders = 0;
             file.seekg(0x28);
             file.read(reinterpret_cast<char*>(&sectionHeaders), sizeof sectionHeaders);
             const auto at = static_cast<std::streamoff>(sectionHeaders + 64);
             char byte = 0;
             file.seekg(at);
             file.read(&byte, 1);
             byte = static_cast<char>(byte ^ 0x01);
             // The read moved the position past the byte, and a file stream needs a seek between
             // reading and writing. Without it the flipped value would not land on the byte it
             // came from.
             file.seekp(at);
             file.write(&byte, 1);
         },
         ClaudeNativeFailure::proof},
        {"group-writable", CLAUDE_FAKE_ENGINE, [](const std::string& path) { ::chmod(path.c_str(), 0775); },
         ClaudeNativeFailure::unsupported},
        {"writable by others", CLAUDE_FAKE_ENGINE, [](const std::string& path) { ::chmod(path.c_str(), 0757); },
         ClaudeNativeFailure::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The steps of start are spelled out here because afterInstall has to run between copying
        // and starting: Linux refuses to open a running program for writing.
        Fixtures::copyFile(c.program, cliPath(), 0755);
        c.afterInstall(cliPath());
        Child engine({cliPath()});
        pid = announcedPid(engine);
        ASSERT_EQ(pid, engine.pid());
        const auto host = ClaudeEngineTrust::engine(pid, probe);
        ASSERT_FALSE(host.has_value());
        EXPECT_EQ(host.error(), c.failure);
        EXPECT_EQ(cache.size(), 0u) << "nothing is cached before every check passed";
    }
}

TEST_F(EngineTrustTest, ProcessesThatAreNoEngine)
{
    // Owned by somebody else (as the owner check sees it).
    auto engine = start(CLAUDE_FAKE_ENGINE, cliPath());
    // A copy of the probe still shares the fixture's cache, counter and hook; only the replaced
    // function differs.
    ClaudeEngineProbe otherUser = probe;
    // One more than the real user id makes the engine's true owner look like a stranger, with no
    // need for a second account or for privileges.
    otherUser.user = [] { return static_cast<std::uint32_t>(::getuid() + 1); };
    EXPECT_EQ(ClaudeEngineTrust::engine(pid, otherUser).error(), ClaudeNativeFailure::unsupported);
    engine->end();

    struct Case {
        const char* label;
        std::string path;
    };
    // The second row lies one step below the accepted 2.1.328 and so pins the edge of the version
    // rule. The third starts with a valid version, but the executable sits inside a folder instead
    // of being the versioned file.
    const Case cases[] = {
        {"outside both locations", home + "/bin/claude"},
        {"version below the minimum", cliPath("2.1.327")},
        {"version folder holding the executable", cliPath() + "-dir/claude"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto other = start(CLAUDE_FAKE_ENGINE, c.path);
        EXPECT_EQ(ClaudeEngineTrust::engine(pid, probe).error(), ClaudeNativeFailure::unsupported);
    }
    // The test program itself, and a pid that is no process of this user.
    EXPECT_EQ(ClaudeEngineTrust::engine(::getpid(), probe).error(), ClaudeNativeFailure::unsupported);
    EXPECT_EQ(ClaudeEngineTrust::engine(1, probe).error(), ClaudeNativeFailure::proof);
    // The engine started next lies in a valid place under the fixture's home, so the refusal comes
    // from the home directory being given as the root.
    ClaudeEngineProbe rootHome = probe;
    rootHome.home = []() -> std::expected<std::string, ClaudeNativeFailure> { return "/"; };
    auto again = start(CLAUDE_FAKE_ENGINE, cliPath());
    EXPECT_EQ(ClaudeEngineTrust::engine(pid, rootHome).error(), ClaudeNativeFailure::unsupported);
}

// The mode 0775 that is refused for a command line engine passes here. What has to agree instead
// is the bundle's property list, in version with the path and in identifier with the expected one.
TEST_F(EngineTrustTest, DesktopAppEngineChecksItsBundle)
{
    Fixtures::copyFile(CLAUDE_FAKE_ENGINE, desktopPath(), 0775); // no owner or mode rule here
    desktopInfo(desktopVersion);
    {
        Child engine({desktopPath()});
        pid = announcedPid(engine);
        const auto host = ClaudeEngineTrust::engine(pid, probe);
        ASSERT_TRUE(host.has_value());
        EXPECT_EQ(host->version, desktopVersion);
    }
    // Each row changes one field of the property list and leaves the executable alone, so the
    // refusal comes from the bundle and not from the program's signature.
    for (const auto& [label, version, identifier] : std::vector<std::tuple<const char*, std::string, std::string>>{
             {"short version differing from the path", "2.1.401", "com.anthropic.claude-code"},
             {"other identifier", desktopVersion, "com.anthropic.claude"}}) {
        SCOPED_TRACE(label);
        desktopInfo(version, identifier);
        Child engine({desktopPath()});
        pid = announcedPid(engine);
        EXPECT_EQ(ClaudeEngineTrust::engine(pid, probe).error(), ClaudeNativeFailure::proof);
    }
}

TEST_F(EngineTrustTest, ChangesDuringTheCheckFail)
{
    {
        auto engine = start(CLAUDE_FAKE_ENGINE, cliPath());
        // The hook refers to this block's engine and stays set after the block ends. That holds
        // only because the next block replaces it before another check runs.
        duringFileCheck = [&] { engine->end(); };
        EXPECT_EQ(ClaudeEngineTrust::engine(pid, probe).error(), ClaudeNativeFailure::proof);
    }
    {
        // An update lands while the running engine is being checked.
        auto engine = start(CLAUDE_FAKE_ENGINE, cliPath());
        // A rename swaps the directory entry in one step while the running process keeps the old
        // file. Copying straight onto the path would fail, as the program there is in use.
        duringFileCheck = [&] {
            Fixtures::copyFile(CLAUDE_FAKE_ENGINE, cliPath() + ".new", 0755);
            std::filesystem::rename(cliPath() + ".new", cliPath());
        };
        EXPECT_EQ(ClaudeEngineTrust::engine(pid, probe).error(), ClaudeNativeFailure::proof);
    }
    // Both checks got as far as the file signature, yet neither left an entry: storing waits until
    // the later comparisons have passed.
    EXPECT_EQ(cache.size(), 0u);
}

// Eight threads share one probe and one cache. They store under the same path and identity, so a
// single entry remains. The number of validations is not asserted, because several threads may
// miss the cache before the first one has stored its result.
TEST_F(EngineTrustTest, ConcurrentVerificationsOfOneEngine)
{
    auto engine = start(CLAUDE_FAKE_ENGINE, cliPath(), 0755, true);
    std::atomic<int> verified{0};
    std::vector<std::thread> workers;
    for (int index = 0; index < 8; ++index) {
        workers.emplace_back([&] {
            if (ClaudeEngineTrust::engine(pid, probe)) ++verified;
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(verified.load(), 8);
    EXPECT_EQ(cache.size(), 1u);
}

// The replacement holds the same program but is another file with its own identity, so it is
// validated anew. The entry for the old file is not removed, which gives two entries after two
// validations.
TEST_F(EngineTrustTest, ReplacedEngineFileMissesTheCache)
{
    auto engine = start(CLAUDE_FAKE_ENGINE, cliPath(), 0755, true);
    ASSERT_TRUE(ClaudeEngineTrust::engine(pid, probe).has_value());
    engine->end();
    Fixtures::copyFile(CLAUDE_FAKE_ENGINE, cliPath() + ".new", 0755);
    std::filesystem::rename(cliPath() + ".new", cliPath());
    auto updated = start(CLAUDE_FAKE_ENGINE, cliPath(), 0755, true);
    ASSERT_TRUE(ClaudeEngineTrust::engine(pid, probe).has_value());
    EXPECT_EQ(fileValidations, 2);
    EXPECT_EQ(cache.size(), 2u);
}

TEST_F(EngineTrustTest, RunningHashReusesTheHashOfTheUnchangedFile)
{
    auto engine = start(CLAUDE_FAKE_ENGINE, cliPath());
    // Taken from the file by a separate verification, as the reference for the hashes of the
    // running process below.
    const CodeHash real = CodeSignature::verify(cliPath()).value().signing.codeHash;
    EXPECT_EQ(ClaudeEngineTrust::runningEngineHash(pid).value(), real);

    // Checked as a known process: only that very process passes.
    const ProcessStamp live = ProcessStamp::read(pid).value();
    EXPECT_EQ(ClaudeEngineTrust::runningEngineHash(pid, nullptr, &live).value(), real);
    ProcessStamp restarted = live;
    // Flipping the lowest bit moves the start time by one microsecond, 20 becoming 21 for example.
    // In both altered stamps the pid is still right and alive, so the refusals show that the other
    // fields are compared too.
    restarted.microseconds ^= 1;
    ProcessStamp reparented = live;
    reparented.parent += 1;
    for (const ProcessStamp& other : {restarted, reparented}) {
        EXPECT_EQ(ClaudeEngineTrust::runningEngineHash(pid, nullptr, &other).error(), ClaudeNativeFailure::proof);
    }

    // A planted hash shows whether the running file was hashed or the entry reused.
    CodeHash planted{};
    // A hash that the real program does not have, so a result equal to it can only have come from
    // the cache.
    planted.fill(0x5a);
    const auto identity = FileIdentity::read(cliPath()).value();
    cache.store(cliPath(), identity, planted);
    EXPECT_EQ(ClaudeEngineTrust::runningEngineHash(pid, &cache).value(), planted);

    // A change of mode alone gives the file another identity: no reuse.
    ::chmod(cliPath().c_str(), 0700);
    // The real hash shows that the running code was hashed again. A change of mode also moves the
    // file's change time, so setting the old mode back does not bring the old identity back.
    EXPECT_EQ(ClaudeEngineTrust::runningEngineHash(pid, &cache).value(), real);
    ::chmod(cliPath().c_str(), 0755);

    // Once an update replaces the file, the running code has no file on disk
    // any more: nothing is reused and the process is no longer proven.
    Fixtures::copyFile(CLAUDE_FAKE_ENGINE, cliPath() + ".new", 0755);
    std::filesystem::rename(cliPath() + ".new", cliPath());
    // The entry is planted for the new file at the same path. The refusal therefore shows that a
    // process whose own file is gone cannot borrow the hash of its successor.
    cache.store(cliPath(), FileIdentity::read(cliPath()).value(), planted);
    EXPECT_EQ(ClaudeEngineTrust::runningEngineHash(pid, &cache).error(), ClaudeNativeFailure::proof);

    EXPECT_EQ(ClaudeEngineTrust::runningEngineHash(::getpid()).error(), ClaudeNativeFailure::proof)
        << "the test program is not signed as the engine";
}

// Flips a byte of the section headers, which the loader never reads, through
// a shared writable mapping: on tmpfs such a write leaves every time of the
// file as it was, so the file's identity does not follow its bytes.
void changeThroughAMapping(const std::string& path)
{
    // A shared mapping that is to be written needs a descriptor opened for reading and writing,
    // even though nothing is written through the descriptor.
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    // A failed ASSERT leaves only this helper; the test that called it goes on, already marked as
    // failed.
    ASSERT_TRUE(file) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(file.get(), &st), 0);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(mapped);
    std::uint64_t sectionHeaders = 0;
    std::memcpy(&sectionHeaders, bytes + 0x28, sizeof sectionHeaders);
    // The bound keeps the write inside the mapping. An offset that is too large is reported only
    // after the unmapping, so a failure does not leave the mapping behind.
    if (sectionHeaders + 64 < size) bytes[sectionHeaders + 64] ^= 0x01;
    ::munmap(mapped, size);
    ASSERT_LT(sectionHeaders + 64, size);
}

// Runs the same engine twice for each mode. With owner-only writing the second run is answered
// from the cache; with wider modes it has to validate again and so notices the changed byte.
TEST_F(EngineTrustTest, AnEngineFileOthersCanWriteIsValidatedEveryTime)
{
    // The desktop app's engine has no owner or mode rule of its own: only the
    // cache's rule keeps a file someone else changed from passing on the
    // strength of an earlier check.
    const struct {
        const char* label;
        mode_t mode;
        bool kept;
    } cases[] = {
        {"writable by everyone", 0777, false},
        {"writable by the group", 0775, false},
        {"writable by its owner only", 0755, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // In memory, where a write through a shared mapping changes no time.
        char pattern[] = "/dev/shm/movra-engine-XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        // Cleans up on an early return from a failed ASSERT too. Being declared before the
        // children, it is destroyed after them, so the folder goes only once they are done with.
        const struct Removed {
            std::string path;
            ~Removed() { std::filesystem::remove_all(path); }
        } removed{pattern};
        home = removed.path + "/home";
        // A new cache per mode keeps the size checks independent. Both the cache pointer and the
        // running hash function have to be switched, since the fixture's version of the latter
        // uses the fixture's own cache.
        ClaudeEngineCache fresh;
        probe.cache = &fresh;
        probe.runningSignature = [&fresh](const ProcessStamp& process) {
            return ClaudeEngineTrust::runningEngineHash(process.pid, &fresh, &process);
        };
        Fixtures::copyFile(CLAUDE_FAKE_ENGINE, desktopPath(), c.mode);
        desktopInfo(desktopVersion);
        waitForSettled(desktopPath());
        // The counter runs on across the modes, so only differences mean anything: one more after
        // two runs when the check is kept, two more when it is not.
        const int validationsBefore = fileValidations;
        // Taken before the byte is flipped, to show afterwards that the identity alone would not
        // reveal the change.
        const auto identity = FileIdentity::read(desktopPath()).value();
        {
            Child engine({desktopPath()});
            pid = announcedPid(engine);
            ASSERT_TRUE(ClaudeEngineTrust::engine(pid, probe).has_value());
            EXPECT_EQ(fresh.size(), c.kept ? 1u : 0u);
        }
        if (c.kept) {
            Child engine({desktopPath()});
            pid = announcedPid(engine);
            ASSERT_TRUE(ClaudeEngineTrust::engine(pid, probe).has_value());
            EXPECT_EQ(fileValidations, validationsBefore + 1) << "an unchanged file the person alone can write is validated once";
            continue;
        }
        // Someone else changes the file between two runs of the engine.
        changeThroughAMapping(desktopPath());
        EXPECT_EQ(FileIdentity::read(desktopPath()).value(), identity) << "the change shows in no time of the file";
        // Stores directly, without a check before it, to show that the cache itself turns away
        // files that others can write, whoever calls it.
        fresh.store(desktopPath(), identity, CodeHash{});
        EXPECT_EQ(fresh.size(), 0u) << "nothing is kept for a file others can write";
        Child engine({desktopPath()});
        pid = announcedPid(engine);
        // With no entry to fall back on, the check reads the file again and the flipped byte
        // breaks its signature.
        EXPECT_EQ(ClaudeEngineTrust::engine(pid, probe).error(), ClaudeNativeFailure::proof);
        EXPECT_EQ(ClaudeEngineTrust::runningEngineHash(pid, &fresh).error(), ClaudeNativeFailure::proof);
        EXPECT_EQ(fileValidations, validationsBefore + 2);
    }
}

// A probe of pure values: the steps of the check without any process.
struct ScriptedProbe {
    // The functions made by probe() read these fields through this object at call time. It must
    // therefore stay in place while the probe is used, and altering a field in the middle of a
    // check looks like a change in the system.
    std::string path = "/home/me/.local/share/claude/versions/2.1.328";
    ProcessStamp stamp{.pid = 4242, .parent = 1, .uid = 501, .seconds = 10, .microseconds = 20};
    // A file that passes as it stands: regular, writable by its owner only, and owned by the same
    // effective user that the probe reports.
    FileIdentity file{.device = 1, .inode = 2, .size = 3, .seconds = 4, .nanoseconds = 5,
                            .mode = S_IFREG | 0755, .owner = ::geteuid(), .changeSeconds = 6, .changeNanoseconds = 7};
    CodeHash hash{};
    // The counters show how often a check looks at the process, its path and its file; a passing
    // check looks at each of the three twice.
    int stampReads = 0;
    int pathReads = 0;
    int fileReads = 0;
    int fileSignatures = 0;

    ClaudeEngineProbe probe()
    {
        // Makes this hash differ from the default CodeHash that the case of differing running code
        // returns.
        hash.fill(9);
        return ClaudeEngineProbe{
            .home = []() -> std::expected<std::string, ClaudeNativeFailure> { return "/home/me"; },
            .user = [] { return static_cast<std::uint32_t>(::geteuid()); },
            .stamp = [this](std::int32_t) -> std::expected<ProcessStamp, ClaudeNativeFailure> {
                ++stampReads;
                return stamp;
            },
            .executable = [this](std::int32_t) -> std::expected<std::string, ClaudeNativeFailure> {
                ++pathReads;
                return path;
            },
            .resolve = [](const std::string& p) { return p; },
            .file = [this](const std::string&) -> std::expected<FileIdentity, ClaudeNativeFailure> {
                ++fileReads;
                return file;
            },
            .bundle = [](const std::string&, const ClaudeEngineLocation&) -> std::expected<void, ClaudeNativeFailure> {
                return {};
            },
            .fileSignature = [this](const std::string&) -> std::expected<ClaudeEngineFileCode, ClaudeNativeFailure> {
                ++fileSignatures;
                // Reports the same file that the check looked at and allows the result to be kept;
                // both are needed for an entry in the cache.
                return ClaudeEngineFileCode{.hash = hash, .file = file, .kept = true};
            },
            .runningSignature = [this](const ProcessStamp&) -> std::expected<CodeHash, ClaudeNativeFailure> { return hash; },
            .cache = nullptr,
        };
    }
};

// A failure reported by a probe function must reach the caller unchanged, while values that change
// between the first and second look end as proof. Each case bends one step and leaves the others
// as they were.
TEST(ClaudeEngineCheckStepsTest, ProbeFailuresPassOnAndChangesFailAsProof)
{
    struct Case {
        const char* label;
        // Applied after the probe is built, so it can replace one of its functions or alter the
        // scripted values behind them.
        std::function<void(ScriptedProbe& scripted, ClaudeEngineProbe& probe)> change;
        // Empty means that the check must pass.
        std::optional<ClaudeNativeFailure> failure;
        bool kept = true; // when it passes
    };
    // The cases capture this by reference, so it has to be declared before them and stay alive as
    // long as they do.
    const auto unsupported = std::unexpected(ClaudeNativeFailure::unsupported);
    const Case cases[] = {
        {"every step holds", [](ScriptedProbe&, ClaudeEngineProbe&) {}, std::nullopt, true},
        {"stamp failure passes on",
         [&](ScriptedProbe&, ClaudeEngineProbe& p) {
             p.stamp = [&](std::int32_t) -> std::expected<ProcessStamp, ClaudeNativeFailure> { return unsupported; };
         },
         ClaudeNativeFailure::unsupported, true},
        {"home failure passes on",
         [&](ScriptedProbe&, ClaudeEngineProbe& p) {
             p.home = [&]() -> std::expected<std::string, ClaudeNativeFailure> { return unsupported; };
         },
         ClaudeNativeFailure::unsupported, true},
        {"bundle failure passes on",
         [&](ScriptedProbe&, ClaudeEngineProbe& p) {
             p.bundle = [&](const std::string&, const ClaudeEngineLocation&) -> std::expected<void, ClaudeNativeFailure> {
                 return unsupported;
             };
         },
         ClaudeNativeFailure::unsupported, true},
        {"file signature failure passes on",
         [&](ScriptedProbe&, ClaudeEngineProbe& p) {
             p.fileSignature = [&](const std::string&) -> std::expected<ClaudeEngineFileCode, ClaudeNativeFailure> {
                 return unsupported;
             };
         },
         ClaudeNativeFailure::unsupported, true},
        {"running code differs from the file",
         [](ScriptedProbe&, ClaudeEngineProbe& p) {
             p.runningSignature = [](const ProcessStamp&) -> std::expected<CodeHash, ClaudeNativeFailure> { return CodeHash{}; };
         },
         ClaudeNativeFailure::proof, true},
        {"path changes during the check",
         [](ScriptedProbe& s, ClaudeEngineProbe& p) {
             // The running signature is asked for between the two looks at the process, which
             // makes it the place to slip in a change. The new path would be a valid engine
             // location too, so the refusal comes from the difference alone.
             p.runningSignature = [&s](const ProcessStamp&) -> std::expected<CodeHash, ClaudeNativeFailure> {
                 s.path = "/home/me/.local/share/claude/versions/2.1.329";
                 return s.hash;
             };
         },
         ClaudeNativeFailure::proof, true},
        {"file changes during the check",
         [](ScriptedProbe& s, ClaudeEngineProbe& p) {
             p.runningSignature = [&s](const ProcessStamp&) -> std::expected<CodeHash, ClaudeNativeFailure> {
                 s.file.changeNanoseconds += 1;
                 return s.hash;
             };
         },
         ClaudeNativeFailure::proof, true},
        {"process changes during the check",
         [](ScriptedProbe& s, ClaudeEngineProbe& p) {
             p.runningSignature = [&s](const ProcessStamp&) -> std::expected<CodeHash, ClaudeNativeFailure> {
                 // Pid and start time stay the same here; a new parent, 99 instead of 1, is enough
                 // to fail.
                 s.stamp.parent = 99;
                 return s.hash;
             };
         },
         ClaudeNativeFailure::proof, true},
        {"checked, but the check may not stand for the file",
         [](ScriptedProbe& s, ClaudeEngineProbe& p) {
             // The engine still passes, but nothing is stored, so the next check would have to
             // validate the file again.
             p.fileSignature = [&s](const std::string&) -> std::expected<ClaudeEngineFileCode, ClaudeNativeFailure> {
                 return ClaudeEngineFileCode{.hash = s.hash, .file = s.file, .kept = false};
             };
         },
         std::nullopt, false},
        {"checked another file than the one looked at",
         [](ScriptedProbe& s, ClaudeEngineProbe& p) {
             // The signature was checked on inode 3 while the check looked at inode 2. The engine
             // passes because the hashes agree, but storing the result would vouch for a file that
             // was not validated.
             p.fileSignature = [&s](const std::string&) -> std::expected<ClaudeEngineFileCode, ClaudeNativeFailure> {
                 FileIdentity other = s.file;
                 other.inode += 1;
                 return ClaudeEngineFileCode{.hash = s.hash, .file = other, .kept = true};
             };
         },
         std::nullopt, false},
        {"not a regular file", [](ScriptedProbe& s, ClaudeEngineProbe&) { s.file.mode = S_IFLNK | 0777; },
         ClaudeNativeFailure::unsupported, true},
        {"owned by another user", [](ScriptedProbe& s, ClaudeEngineProbe&) { s.file.owner = ::geteuid() + 1; },
         ClaudeNativeFailure::unsupported, true},
        {"not canonical",
         [](ScriptedProbe&, ClaudeEngineProbe& p) { p.resolve = [](const std::string& path) { return "/data" + path; }; },
         ClaudeNativeFailure::unsupported, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedProbe scripted;
        ClaudeEngineProbe probe = scripted.probe();
        ClaudeEngineCache cache;
        // Set before the change is applied, because the scripted probe comes without a cache and
        // the size checks below need one.
        probe.cache = &cache;
        c.change(scripted, probe);
        const auto host = ClaudeEngineTrust::engine(4242, probe);
        if (c.failure) {
            ASSERT_FALSE(host.has_value());
            EXPECT_EQ(host.error(), *c.failure);
            EXPECT_EQ(cache.size(), 0u);
        } else {
            ASSERT_TRUE(host.has_value());
            EXPECT_EQ(host->process, scripted.stamp);
            EXPECT_EQ(host->version, "2.1.328");
            // One look before the signatures and one after them. With a single look, the cases
            // that change a value during the check could not be caught.
            EXPECT_EQ((std::tuple{scripted.stampReads, scripted.pathReads, scripted.fileReads}), (std::tuple{2, 2, 2}));
            EXPECT_EQ(cache.size(), c.kept ? 1u : 0u);
        }
    }
}

// The cache holds 32 entries. The 33rd store drops all of them and keeps only the new one, so the
// size falls from 32 to 1 instead of staying at the limit.
TEST(ClaudeEngineCacheTest, EmptiedWholeWhenFull)
{
    ClaudeEngineCache cache;
    // Only the inode varies, which is enough to make another key. The mode has to be one that
    // others cannot write, or the cache would not keep the entry.
    const auto identity = [](std::uint64_t inode) {
        FileIdentity file;
        file.inode = inode;
        file.mode = S_IFREG | 0755;
        return file;
    };
    CodeHash hash{};
    for (std::uint64_t inode = 1; inode <= 32; ++inode) cache.store("/e", identity(inode), hash);
    EXPECT_EQ(cache.size(), 32u);
    EXPECT_TRUE(cache.reference("/e", identity(1)));
    EXPECT_FALSE(cache.reference("/other", identity(1))) << "the path is part of the key";
    // Another value than the first 32 entries have, so the last lookup shows that the new hash was
    // stored.
    hash.fill(7);
    cache.store("/e", identity(33), hash);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.reference("/e", identity(1)));
    EXPECT_EQ(cache.reference("/e", identity(33)), hash);
}

TEST(ClaudeVerifiedHostTest, InstanceDigestsProcessAndCodeHash)
{
    ClaudeVerifiedHost host;
    host.process = ProcessStamp{.pid = 4242, .parent = 1, .uid = 501, .seconds = 1700000000, .microseconds = 123456};
    // Gives each byte its own position as its value, so bytes that are swapped or left out would
    // change the digest.
    for (std::size_t index = 0; index < host.codeHash.size(); ++index) host.codeHash[index] = static_cast<std::uint8_t>(index);
    host.version = "2.1.328";
    // Pins the exact digest. A change to the order, width or choice of the digested fields shows
    // up here, even if instances within one build still compared correctly.
    EXPECT_EQ(host.instance(), "f478e8b9da01ba7b826054965a346e683f3a280d7ba3533b74ace96c1a528d4c");
    ClaudeVerifiedHost other = host;
    other.process.parent = 77;
    other.version = "9.9.9";
    EXPECT_EQ(other.instance(), host.instance()) << "parent and version are not part of it";
    // One microsecond in the start time is enough to make another instance, which keeps a reused
    // pid from passing for the earlier process.
    other.process.microseconds += 1;
    EXPECT_NE(other.instance(), host.instance());
    // Pins the length of the requirement text, so an accidental edit that adds or drops a
    // character is noticed.
    EXPECT_EQ(ClaudeEngineTrust::engineRequirement.size(), 111u);
}

class RelayPeerTest : public EngineTrustTest {
protected:
    RelayPeerTest()
    {
        receiver = dir / "Receiver.app/Contents/MacOS/MovraDesktopReceiver";
        Fixtures::copyFile(CLAUDE_FAKE_ENGINE, receiver, 0755);
        socketPath = dir / "s.sock";
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed, so the copied path is already terminated. The path has to be
        // shorter than sun_path, which holds 108 bytes on Linux.
        std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The backlog lets a child finish connecting before accept4 is called, and accepted relies
        // on that when it first waits for the child's message.
        EXPECT_EQ(::listen(listener, 4), 0);
    }
    ~RelayPeerTest() override { ::close(listener); }

    // The next connection's descriptor, after the connecting child has said so.
    int accepted(Child& child)
    {
        // With --spawn the pid line comes first and has to be read by announcedPid beforehand. The
        // caller owns the returned descriptor and closes it; a failed accept gives -1.
        EXPECT_EQ(child.line(), "connected");
        return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }

    std::string receiver;
    std::string socketPath;
    int listener = -1;
};

TEST_F(RelayPeerTest, ReceiverStartedByTheVerifiedEngine)
{
    Fixtures::copyFile(CLAUDE_FAKE_ENGINE, cliPath(), 0755);
    // The engine starts the receiver and the receiver connects, so the peer's parent is the
    // engine. This is the chain that relayPeer has to prove from the descriptor alone.
    Child engine({cliPath(), "--spawn", receiver, "--connect", socketPath});
    const std::int32_t receiverPid = announcedPid(engine);
    const int connection = accepted(engine);
    ASSERT_GE(connection, 0);
    // On success the first part is the receiver's stamp and the second the verified engine that
    // started it.
    const auto proven = ClaudeEngineTrust::relayPeer(connection, receiver, probe);
    ASSERT_TRUE(proven.has_value()) << static_cast<int>(proven.error());
    EXPECT_EQ(proven->first.pid, receiverPid);
    EXPECT_EQ(proven->first.parent, engine.pid());
    EXPECT_EQ(proven->second.process.pid, engine.pid());
    EXPECT_EQ(proven->second.version, cliVersion);

    EXPECT_EQ(ClaudeEngineTrust::relayPeer(connection, dir / "elsewhere/MovraDesktopReceiver", probe).error(),
              ClaudeNativeFailure::proof);

    // A process that verified the engine itself ties the peer to that engine
    // by its stamp and running code; another process, the same pid with another
    // start time, or an engine now running other code is not its parent.
    const ClaudeVerifiedHost& host = proven->second;
    // Unlike relayPeer, this takes an engine that is already verified and only ties the peer to
    // it.
    const auto tied = ClaudeEngineTrust::relayPeerOf(connection, receiver, host, probe);
    ASSERT_TRUE(tied.has_value()) << static_cast<int>(tied.error());
    EXPECT_EQ(*tied, proven->first);
    ClaudeVerifiedHost otherPid = host;
    // This test's own process is alive and readable, but it is not the receiver's parent.
    otherPid.process.pid = ::getpid();
    ClaudeVerifiedHost otherStart = host;
    otherStart.process.microseconds ^= 1;
    ClaudeVerifiedHost otherCode = host;
    otherCode.codeHash[0] ^= 1;
    for (const ClaudeVerifiedHost& other : {otherPid, otherStart, otherCode}) {
        EXPECT_EQ(ClaudeEngineTrust::relayPeerOf(connection, receiver, other, probe).error(), ClaudeNativeFailure::proof);
    }
    EXPECT_EQ(ClaudeEngineTrust::relayPeerOf(connection, dir / "elsewhere/MovraDesktopReceiver", host, probe).error(),
              ClaudeNativeFailure::proof);
    ::close(connection);
}

TEST_F(RelayPeerTest, PeerEndingDuringTheCheckFails)
{
    Fixtures::copyFile(CLAUDE_FAKE_ENGINE, cliPath(), 0755);
    Child engine({cliPath(), "--spawn", receiver, "--connect", socketPath});
    const std::int32_t receiverPid = announcedPid(engine);
    const int connection = accepted(engine);
    ASSERT_GE(connection, 0);
    // The receiver ends while its engine is being verified.
    duringFileCheck = [&] {
        ::kill(receiverPid, SIGKILL);
        // SIGKILL returns before the process is gone, so the hook waits until its stamp can no
        // longer be read. Otherwise the check might finish while the receiver still looks alive.
        TestSupport::waitUntil([&] { return !ProcessStamp::read(receiverPid); });
    };
    // The engine is still running and properly signed, so the refusal comes from the receiver
    // having ended.
    EXPECT_EQ(ClaudeEngineTrust::relayPeer(connection, receiver, probe).error(), ClaudeNativeFailure::proof);
    ::close(connection);
}

TEST_F(RelayPeerTest, ReceiverNotStartedByAnEngine)
{
    // Started from a shell or a terminal: its parent is this test program.
    Child direct({receiver, "--connect", socketPath});
    const int connection = accepted(direct);
    ASSERT_GE(connection, 0);
    // The parent runs from no engine location, so the verdict is the one the test program gets
    // when it is checked directly.
    EXPECT_EQ(ClaudeEngineTrust::relayPeer(connection, receiver, probe).error(), ClaudeNativeFailure::unsupported);
    ::close(connection);

    // Started by an engine build this system refuses.
    Fixtures::copyFile(CLAUDE_FAKE_ENGINE_UNSIGNED, cliPath(), 0755);
    Child unsigned_({cliPath(), "--spawn", receiver, "--connect", socketPath});
    // The pid itself is not needed, but its line has to be read so that accepted finds "connected"
    // next.
    announcedPid(unsigned_);
    const int second = accepted(unsigned_);
    ASSERT_GE(second, 0);
    // This parent lies in a valid engine location and fails only on its signature, hence proof and
    // not unsupported.
    EXPECT_EQ(ClaudeEngineTrust::relayPeer(second, receiver, probe).error(), ClaudeNativeFailure::proof);
    ::close(second);
}

} // namespace
