/*
 * Runs the bridge in child processes against fixture builds, sockets and fake peers, and checks
 * its exit status, output, error text and the proof sent on descriptor 3. Installation supplies
 * the reference paths, Session starts the bridge on four pipes, and finish() ends the input and
 * gathers an Outcome. The flow tests enter through the test seam, which takes the reference paths
 * as an argument; the later groups start the real executable, partly inside a private root that
 * holds builds at the official paths. A peer or listener has to be ready before its Session
 * starts.
 */
#include "codex-bridge/OfficialCodexHostBridge.h"
#include "codex-bridge/OfficialCodexHostBridgeTestSeam.h"

#include "codex-bridge/BridgeTestSupport.h"
#include "platform/CodeSignature.h"
#include "support/SkipStatus.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace Bridge = OfficialCodexHostBridge;
using namespace BridgeTestSupport;

namespace {

const std::string appBuild = "fake-codex-app";
const std::string chatgptBuild = "fake-chatgpt-codex";
const std::string olderBuild = "fake-codex-older";
const std::string otherTeamBuild = "fake-codex-other-team";
const std::string productBuild = "fake-codex-product";
const std::string adhocBuild = "fake-codex-adhoc";
const std::string unsignedBuild = "fake-codex-unsigned";

// A build that does not verify gives a value-initialised hash, so the caller's comparison decides
// the outcome and no absent result is dereferenced.
CodeHash hashOf(const std::string& build)
{
    const auto code = CodeSignature::verify(fixture(build));
    return code ? code->signing.codeHash : CodeHash{};
}

void copyFile(const std::string& source, const std::string& target)
{
    // copy_file does not create missing folders, and a fresh scratch folder has none of those a
    // reference path runs through.
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    // Without overwrite_existing, copying into an occupied slot would throw.
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
}

// The two installation slots, in the official order, under a scratch folder.
class Installation final {
public:
    Installation()
    {
        // The strings are joined without a separator, so a reference has to start with a slash to
        // land below the scratch folder. Joining with the path operator instead would drop the
        // scratch folder in front of an absolute path.
        for (const auto reference : Bridge::references)
            references_.push_back(directory_.path() + std::string(reference));
    }
    // A slot that is not filled keeps its path in references() but has no file there. at() throws
    // for a slot outside the list.
    void install(std::size_t slot, const std::string& build) { copyFile(fixture(build), references_.at(slot)); }
    const std::vector<std::string>& references() const { return references_; }

private:
    // Owned here, so an Installation has to outlive the sessions and hash computations that read
    // its paths.
    TempDirectory directory_;
    std::vector<std::string> references_;
};
// Slot numbers are positions in Bridge::references, so reordering that list changes which build
// each test puts where.
constexpr std::size_t appSlot = 0;
constexpr std::size_t chatgptSlot = 1;

// What a finished bridge left behind.
struct Outcome {
    // Holds what child.wait() returned; an empty value equals no exit status, so a missing one
    // fails the checks.
    std::optional<Exit> exit;
    std::string output;
    std::string error;
    std::string proof;
};

// The bridge's standard streams and descriptor 3, as its starter holds them.
class Session final {
public:
    // The seam runs the bridge's main function in a forked child, the other two spawn the built
    // executable. The executable is given no reference paths, so `references` has an effect with
    // the seam alone.
    enum class Launch { seam, executable, privateRoot };

    // `root` is dereferenced for privateRoot and must then not be null; the other launches ignore
    // it. With `proofOpen` false the bridge starts without a descriptor 3.
    Session(Launch launch, const std::vector<std::string>& arguments, const std::vector<std::string>& references,
            bool proofOpen = true, const PrivateRoot* root = nullptr)
    {
        // The position in this list is the number the child sees: 0 input, 1 output, 2 error, 3
        // proof. The -1 leaves number 3 closed.
        const std::vector<int> descriptors{input.read.get(), output.write.get(), error.write.get(),
                                           proofOpen ? proof.write.get() : -1};
        switch (launch) {
        case Launch::seam:
            child = forkWithDescriptors(descriptors, [&] { return Bridge::TestSeam::main(arguments, references); });
            break;
        case Launch::executable:
            child = spawn(MOVRA_CODEX_BRIDGE_EXECUTABLE, arguments, descriptors);
            break;
        case Launch::privateRoot:
            child = spawnInPrivateRoot(*root, MOVRA_CODEX_BRIDGE_EXECUTABLE, arguments, descriptors);
            break;
        }
        // The parent drops its copies of the child's ends. A pipe reports its end after the last
        // write end is closed, so a copy kept here would leave readToEnd() waiting on this very
        // process.
        input.read.reset();
        output.write.reset();
        error.write.reset();
        proof.write.reset();
    }

    // Ends the input and collects everything until the bridge has ended.
    Outcome finish()
    {
        // A relaying bridge may run until its input ends, so the input is closed before anything
        // is awaited.
        input.write.reset();
        Outcome outcome;
        // The pipes are drained before the wait, because a bridge blocked on a full pipe could not
        // exit. "<no end>" matches no expected text, so a stream that did not end shows up as a
        // failure. A test that has already read the proof to its end gets an empty proof here.
        outcome.proof = readToEnd(proof.read.get()).value_or("<no end>");
        outcome.output = readToEnd(output.read.get()).value_or("<no end>");
        outcome.error = readToEnd(error.read.get()).value_or("<no end>");
        outcome.exit = child.wait();
        return outcome;
    }

    // The pipes are created by these initialisers before the constructor body hands their ends to
    // the child. They are public so that a test can talk to the bridge, or close one end, while it
    // runs.
    Pipe input = makePipe();
    Pipe output = makePipe();
    Pipe error = makePipe();
    Pipe proof = makePipe();
    Child child;
};

// A refusal has one form for every cause: status 2, the fixed error line, and not a byte on the
// output or descriptor 3. A test that needs to tell causes apart must therefore arrange that a
// single one is possible.
void expectRefused(const Outcome& outcome)
{
    EXPECT_EQ(outcome.exit, exitedWith(2));
    EXPECT_EQ(outcome.error, Bridge::errorLine);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.proof, "");
}

// Pads with 'p' up to exactly `size` bytes: a 20-byte folder and size 103 give the slash and 82
// letters. `size` must exceed the folder's length, since the unsigned subtraction would otherwise
// wrap to a huge count.
std::string pathOfSize(const TempDirectory& directory, std::size_t size)
{
    std::string path = directory.path() + "/";
    path.append(size - path.size(), 'p');
    return path;
}

} // namespace

TEST(OfficialCodexHostBridgeFixedValues, AreTheOnesTheLauncherReads)
{
    // The size includes the newline: 48 characters of JSON and one line end. The texts are spelled
    // out again here so that a change to a constant fails this test.
    EXPECT_EQ(Bridge::proofLine.size(), 49U);
    EXPECT_EQ(Bridge::proofLine, "{\"version\":1,\"kind\":\"codex\",\"peerVerified\":true}\n");
    EXPECT_EQ(Bridge::verificationLine, "{\"version\":1,\"officialInstallationVerified\":true}\n");
    EXPECT_EQ(Bridge::errorLine, "HOST_PROOF_UNAVAILABLE\n");
    ASSERT_TRUE(Bridge::requirement().has_value());
}

// An unacceptable build is passed over and does not spoil the other slot: another team's build
// beside ChatGPT's still gives a set of one. The computation fails when no acceptable build
// remains.
TEST(OfficialCodexHostBridgeTrustedHashes, CountOnlyInstalledBuildsOfTheCodexTeam)
{
    struct Case {
        std::string name;
        std::optional<std::string> app;
        std::optional<std::string> chatgpt;
        std::optional<std::set<std::string>> trusted; // absent: the computation fails
    };
    const std::vector<Case> cases{
        {"nothing installed", std::nullopt, std::nullopt, std::nullopt},
        {"Codex app only", appBuild, std::nullopt, std::set<std::string>{appBuild}},
        {"ChatGPT app only", std::nullopt, chatgptBuild, std::set<std::string>{chatgptBuild}},
        {"both", appBuild, chatgptBuild, std::set<std::string>{appBuild, chatgptBuild}},
        {"another team in the first slot", otherTeamBuild, chatgptBuild, std::set<std::string>{chatgptBuild}},
        {"our own product key", productBuild, std::nullopt, std::nullopt},
        {"ad-hoc and unsigned", adhocBuild, unsignedBuild, std::nullopt},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A new scratch folder for each case keeps an earlier case's builds out of the slots.
        Installation installation;
        if (entry.app)
            installation.install(appSlot, *entry.app);
        if (entry.chatgpt)
            installation.install(chatgptSlot, *entry.chatgpt);
        const auto hashes = Bridge::TestSeam::trustedHashes(installation.references());
        // Stops the test on a mismatch, because the code below dereferences entry.trusted on the
        // strength of `hashes` having a value.
        ASSERT_EQ(hashes.has_value(), entry.trusted.has_value());
        if (!hashes)
            continue;
        // The expected hashes come from the fixture files, the actual ones from their installed
        // copies, so a hash must not depend on where the file lies.
        Bridge::TrustedHashes expected;
        for (const auto& build : *entry.trusted)
            expected.insert(hashOf(build));
        EXPECT_EQ(*hashes, expected);
    }
}

TEST(OfficialCodexHostBridgeTrustedHashes, SkipAModifiedBuild)
{
    Installation installation;
    installation.install(appSlot, appBuild);
    installation.install(chatgptSlot, chatgptBuild);
    {
        // Opening for both reading and writing keeps the content, where writing alone would
        // truncate it. One byte at offset 64 is replaced and the length stays the same. The inner
        // scope closes the file, so the change is written out before the hashes are computed.
        std::fstream file(installation.references()[appSlot], std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(64);
        file.put('\x7f');
    }
    const auto hashes = Bridge::TestSeam::trustedHashes(installation.references());
    ASSERT_TRUE(hashes.has_value());
    // The intact build in the other slot still counts, so the damage costs one hash and not the
    // whole result.
    EXPECT_EQ(*hashes, Bridge::TrustedHashes{hashOf(chatgptBuild)});
}

TEST(OfficialCodexHostBridgeTrustedHashes, OfficialPathsDoNotExistOnLinuxSoTheCheckFailsClosed)
{
    // The call below uses the fixed official paths, so a file at one of them would make the result
    // depend on the machine.
    for (const auto reference : Bridge::references) {
        if (std::filesystem::exists(reference))
            MOVRA_SKIP_LACKING(machine) << reference << " exists on this machine";
    }
    // Checks the reason as well as the failure; the seam tests above look at the absence of a
    // value alone.
    EXPECT_EQ(Bridge::trustedHashes(), std::unexpected(HostBridgeError::unsupported));
}

TEST(OfficialCodexHostBridgeFlow, VerifyInstallationPrintsTheLineOnlyWhenABuildIsInstalled)
{
    Installation installed;
    // One filled slot is enough: the other reference names a file that does not exist.
    installed.install(chatgptSlot, chatgptBuild);
    {
        Session session(Session::Launch::seam, {"--verify-installation"}, installed.references());
        const Outcome outcome = session.finish();
        EXPECT_EQ(outcome.exit, exitedWith(0));
        EXPECT_EQ(outcome.output, Bridge::verificationLine);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.proof, "");
    }
    // The reference paths are still passed, but no file stands at them.
    Installation empty;
    Session session(Session::Launch::seam, {"--verify-installation"}, empty.references());
    expectRefused(session.finish());
}

TEST(OfficialCodexHostBridgeFlow, RefusesEveryOtherCommandLineWithoutConnecting)
{
    Installation installation;
    // With a valid build installed, an empty trusted set cannot be the cause of the refusals
    // below.
    installation.install(appSlot, appBuild);
    TempDirectory sockets;
    const std::string live = sockets.file("live.sock");
    // Linux socket addresses have room for 108 bytes, so a 104-byte path can be bound here and the
    // refusal has to come from the bridge's own limit. The relay test below shows 103 bytes being
    // accepted.
    const std::string long104 = pathOfSize(sockets, 104);
    const UniqueFd listener = listenAt(live);
    const UniqueFd listener104 = listenAt(long104);
    ASSERT_TRUE(listener.valid() && listener104.valid());
    // The child inherits this folder, so the relative name "live.sock" leads to a socket that
    // would answer.
    ASSERT_EQ(::chdir(sockets.path().c_str()), 0);

    // The options are matched exactly: another case, the form with an equals sign, a swapped order
    // or one extra argument is refused even when a live socket is named.
    const std::vector<std::vector<std::string>> commandLines{
        {},
        {""},
        {"--verify-installation", "--verify-installation"},
        {"--verify-installation", live},
        {"--socket"},
        {"--socket", live, live},
        {"--socket", live, "--verify-installation"},
        {"--socket=" + live},
        {live, "--socket"},
        {"--SOCKET", live},
        {"--socket", "live.sock"},  // relative, though it names the live socket from here
        {"--socket", ""},
        {"--socket", long104},
    };
    for (const auto& arguments : commandLines) {
        // The brackets tell an empty argument from none: {""} is shown as "[]" and {} as nothing.
        std::string shown;
        for (const auto& argument : arguments)
            shown += "[" + argument + "]";
        SCOPED_TRACE(shown);
        Session session(Session::Launch::seam, arguments, installation.references());
        expectRefused(session.finish());
    }
    // The listeners do not accept during the loop, so a connection from any of the command lines
    // would still be waiting in the queue. One check at the end covers them all.
    EXPECT_FALSE(connectionPending(listener.get(), 100ms));
    EXPECT_FALSE(connectionPending(listener104.get(), 10ms));
    // The working folder belongs to the whole test process, so it must not stay inside a scratch
    // folder that ends with this test.
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(OfficialCodexHostBridgeFlow, ProvesAPeerOfTheInstalledBuildAndRelaysItsSession)
{
    // Only the ChatGPT app's build is installed; the socket path is both an
    // ordinary one and one of the longest accepted (103 bytes).
    Installation installation;
    installation.install(chatgptSlot, chatgptBuild);
    TempDirectory sockets;
    for (const auto& path : {sockets.file("peer.sock"), pathOfSize(sockets, 103)}) {
        SCOPED_TRACE(path);
        // The peer runs from the fixture file, not from the installed copy, so it is matched by
        // its code and not by its path.
        FakePeer peer(fixture(chatgptBuild), path, "echo");
        ASSERT_TRUE(peer.ready());
        Session session(Session::Launch::seam, {"--socket", path}, installation.references());
        // The proof comes first, and descriptor 3 is closed after it while the
        // session goes on.
        EXPECT_EQ(readToEnd(session.proof.read.get()), std::optional<std::string>(Bridge::proofLine));
        // The echo is read by its exact length, 5 bytes, because the output stays open and reading
        // to its end would block. This shows both directions working before the input ends.
        ASSERT_TRUE(writeText(session.input.write.get(), "ping\n"));
        EXPECT_EQ(readExactly(session.output.read.get(), 5), std::optional<std::string>("ping\n"));
        const Outcome outcome = session.finish();
        EXPECT_EQ(outcome.exit, exitedWith(0));
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(peer.finish(), exitedWith(0));
    }
}

TEST(OfficialCodexHostBridgeFlow, RefusesPeersThatDoNotRunAnInstalledOfficialBuild)
{
    struct Case {
        std::string name;
        std::string peerBuild;
        std::vector<std::pair<std::size_t, std::string>> installed;
    };
    // Each case has a genuine build installed, so the trusted set is not empty and the peer's own
    // code is what gets it refused.
    const std::vector<Case> cases{
        {"the Codex app's build when only ChatGPT's is installed", appBuild, {{chatgptSlot, chatgptBuild}}},
        {"a vendor-signed build whose hash is not installed", olderBuild,
         {{appSlot, appBuild}, {chatgptSlot, chatgptBuild}}},
        {"another team's build", otherTeamBuild, {{appSlot, appBuild}}},
        {"our own product's build", productBuild, {{appSlot, appBuild}}},
        {"an ad-hoc build", adhocBuild, {{appSlot, appBuild}}},
        {"an unsigned build", unsignedBuild, {{appSlot, appBuild}}},
    };
    TempDirectory sockets;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        Installation installation;
        // Each case fills its own Installation, while the socket path is shared: the previous peer
        // object is gone before the next one takes the path.
        for (const auto& [slot, build] : entry.installed)
            installation.install(slot, build);
        const std::string path = sockets.file("peer.sock");
        // A held peer stays alive: the refusal is for its code, not its absence.
        FakePeer peer(fixture(entry.peerBuild), path, "hold");
        ASSERT_TRUE(peer.ready());
        Session session(Session::Launch::seam, {"--socket", path}, installation.references());
        expectRefused(session.finish());
    }
}

TEST(OfficialCodexHostBridgeFlow, RefusesAPeerOfAnotherUserRunningTheInstalledBuild)
{
    if (::geteuid() != 0)
        MOVRA_SKIP_LACKING(root) << "a peer of another user needs root to start";
    Installation installation;
    installation.install(chatgptSlot, chatgptBuild);
    TempDirectory sockets;
    // The peer runs as user 65534 and has to create its socket in a folder made by root.
    ASSERT_EQ(::chmod(sockets.path().c_str(), 0777), 0);
    const std::string path = sockets.file("peer.sock");
    // The build is the installed one, so its hash would pass; the user is the one thing that
    // differs from an accepted peer.
    FakePeer peer(fixture(chatgptBuild), path, "hold", 65534, 65534);
    ASSERT_TRUE(peer.ready());
    Session session(Session::Launch::seam, {"--socket", path}, installation.references());
    expectRefused(session.finish());
}

TEST(OfficialCodexHostBridgeFlow, ClosedDescriptor3FailsBeforeConnecting)
{
    // Had the bridge connected, the socket would have taken number 3 and the
    // proof would have gone to the peer.
    Installation installation;
    installation.install(chatgptSlot, chatgptBuild);
    TempDirectory sockets;
    const std::string path = sockets.file("peer.sock");
    const UniqueFd listener = listenAt(path);
    ASSERT_TRUE(listener.valid());
    // The `false` keeps descriptor 3 closed in the bridge, while the build and the command line
    // are valid.
    Session session(Session::Launch::seam, {"--socket", path}, installation.references(), false);
    // The proof is not compared: the bridge did not get that pipe, so it reads as empty whatever
    // happens. The untouched listener is the evidence here.
    const Outcome outcome = session.finish();
    EXPECT_EQ(outcome.exit, exitedWith(2));
    EXPECT_EQ(outcome.error, Bridge::errorLine);
    EXPECT_EQ(outcome.output, "");
    EXPECT_FALSE(connectionPending(listener.get(), 100ms));
}

TEST(OfficialCodexHostBridgeFlow, EndOfInputReachesThePeerAndItsLaterReplyStillArrives)
{
    Installation installation;
    installation.install(chatgptSlot, chatgptBuild);
    TempDirectory sockets;
    const std::string path = sockets.file("peer.sock");
    FakePeer peer(fixture(chatgptBuild), path, "drain-then-reply");
    ASSERT_TRUE(peer.ready());
    // The bridge has to pass on the end of input by closing one direction of the socket. Closing
    // both would lose the reply, which the peer sends afterwards.
    Session session(Session::Launch::seam, {"--socket", path}, installation.references());
    ASSERT_EQ(readToEnd(session.proof.read.get()), std::optional<std::string>(Bridge::proofLine));
    ASSERT_TRUE(writeText(session.input.write.get(), "twelve bytes"));
    // The peer answers only after it saw the end of the input.
    const Outcome outcome = session.finish();
    // "twelve bytes" is 12 characters long, so the count shows that the text arrived whole before
    // the end did.
    EXPECT_EQ(outcome.output, "received 12\n");
    EXPECT_EQ(outcome.exit, exitedWith(0));
}

TEST(OfficialCodexHostBridgeFlow, PeerClosingFirstEndsTheBridgeWhileInputIsStillOpen)
{
    Installation installation;
    installation.install(chatgptSlot, chatgptBuild);
    TempDirectory sockets;
    const std::string path = sockets.file("peer.sock");
    FakePeer peer(fixture(chatgptBuild), path, "greet-after-input");
    ASSERT_TRUE(peer.ready());
    Session session(Session::Launch::seam, {"--socket", path}, installation.references());
    EXPECT_EQ(readToEnd(session.proof.read.get()), std::optional<std::string>(Bridge::proofLine));
    // One byte is enough to make the peer greet; its content does not matter.
    ASSERT_TRUE(writeText(session.input.write.get(), "?"));
    // The peer greets and closes; the input stays open.
    EXPECT_EQ(session.child.wait(TestSupport::scaled(std::chrono::seconds(5))), exitedWith(0));
    // The greeting is read after the bridge has exited, which works because a pipe keeps its bytes
    // until they are read.
    EXPECT_EQ(readToEnd(session.output.read.get()), std::optional<std::string>("hello from codex\n"));
    // finish() is avoided in this test because it closes the input. This confirms that the write
    // end was still open, so the bridge cannot have ended because its input did.
    ASSERT_TRUE(session.input.write.valid());
}

TEST(OfficialCodexHostBridgeFlow, OutputClosedByItsReaderEndsTheBridgeWithoutASignal)
{
    Installation installation;
    installation.install(chatgptSlot, chatgptBuild);
    TempDirectory sockets;
    const std::string path = sockets.file("peer.sock");
    FakePeer peer(fixture(chatgptBuild), path, "echo");
    ASSERT_TRUE(peer.ready());
    Session session(Session::Launch::seam, {"--socket", path}, installation.references());
    ASSERT_EQ(readToEnd(session.proof.read.get()), std::optional<std::string>(Bridge::proofLine));
    // With the reader gone, writing to the output raises SIGPIPE, which by default kills the
    // process. The echo of the next line makes the bridge attempt such a write.
    session.output.read.reset();
    ASSERT_TRUE(writeText(session.input.write.get(), "echoed into a closed output\n"));
    // A normal exit with 0 is required, so death by the signal fails here, as does a bridge that
    // lingers past the time limit.
    EXPECT_EQ(session.child.wait(TestSupport::scaled(std::chrono::seconds(5))), exitedWith(0));
    // The peer must also see the session end, otherwise it would be left waiting for more to echo.
    EXPECT_EQ(peer.finish(), exitedWith(0));
}

// The executable itself, as its launcher starts it.

TEST(OfficialCodexHostBridgeExecutable, FailsClosedWhereNoOfficialBuildIsInstalled)
{
    // The executable looks at the fixed paths, so an installed build would change the expected
    // refusal.
    for (const auto reference : Bridge::references) {
        if (std::filesystem::exists(reference))
            MOVRA_SKIP_LACKING(machine) << reference << " exists on this machine";
    }
    TempDirectory sockets;
    const std::string path = sockets.file("peer.sock");
    const UniqueFd listener = listenAt(path);
    ASSERT_TRUE(listener.valid());
    // Both commands must fail for want of an installed build. For "--socket" a live listener
    // exists, so a connection made before that check would show up below.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"--verify-installation"}, {"--socket", path}}) {
        SCOPED_TRACE(arguments.front());
        Session session(Session::Launch::executable, arguments, {});
        expectRefused(session.finish());
    }
    EXPECT_FALSE(connectionPending(listener.get(), 100ms));
}

class OfficialCodexHostBridgeInstalled : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept in a member because one test needs more than availability: it compares the value
        // with asRoot.
        roots = privateRootsAvailable();
        if (roots == PrivateRoots::unavailable)
            MOVRA_SKIP_LACKING(machine) << "no mount namespaces here: the official paths cannot be made to exist";
    }
    // A root where `installed` builds sit at the official paths (slot, build)
    // and the bridge, the sockets and the fake peers' folders are reachable.
    PrivateRoot rootWith(const std::vector<std::pair<std::size_t, std::string>>& installed)
    {
        // The sockets folder is listed because a peer outside the root and the bridge inside it
        // use the same path string. The files start empty and are added slot by slot.
        PrivateRoot root{scratch.path(), {MOVRA_BINARY_DIR, sockets.path()}, {}};
        for (const auto& [slot, build] : installed)
            root.files.emplace_back(std::string(Bridge::references.at(slot)), fixture(build));
        return root;
    }

    // Stays `unavailable` until SetUp() has asked the machine.
    PrivateRoots roots = PrivateRoots::unavailable;
    TempDirectory scratch;
    TempDirectory sockets;
};

TEST_F(OfficialCodexHostBridgeInstalled, VerifiesEitherOfficialBuildAtItsOfficialPath)
{
    struct Case {
        std::string name;
        std::vector<std::pair<std::size_t, std::string>> installed;
        bool verified;
    };
    // Another team's build at both paths shows that a file standing at an official path is not
    // enough.
    const std::vector<Case> cases{
        {"the Codex app", {{appSlot, appBuild}}, true},
        {"the ChatGPT app", {{chatgptSlot, chatgptBuild}}, true},
        {"another team's build at both paths", {{appSlot, otherTeamBuild}, {chatgptSlot, otherTeamBuild}}, false},
        {"nothing", {}, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const PrivateRoot root = rootWith(entry.installed);
        // The reference list is empty since the executable takes none; the paths come from the
        // files placed in `root`.
        Session session(Session::Launch::privateRoot, {"--verify-installation"}, {}, true, &root);
        const Outcome outcome = session.finish();
        if (entry.verified) {
            EXPECT_EQ(outcome.exit, exitedWith(0));
            EXPECT_EQ(outcome.output, Bridge::verificationLine);
            EXPECT_EQ(outcome.error, "");
        } else {
            expectRefused(outcome);
        }
    }
}

TEST_F(OfficialCodexHostBridgeInstalled, RelaysForAPeerOfTheInstalledBuildOnly)
{
    if (roots != PrivateRoots::asRoot)
        MOVRA_SKIP_LACKING(root) << "from inside a user namespace the bridge cannot inspect a peer outside it";
    const PrivateRoot root = rootWith({{chatgptSlot, chatgptBuild}});
    const std::string path = sockets.file("peer.sock");
    {
        // The ChatGPT build is the one installed in this root, so the other official build is
        // refused. The block ends this peer before the next one listens on the same path.
        FakePeer peer(fixture(appBuild), path, "hold");
        ASSERT_TRUE(peer.ready());
        Session session(Session::Launch::privateRoot, {"--socket", path}, {}, true, &root);
        expectRefused(session.finish());
    }
    FakePeer peer(fixture(chatgptBuild), path, "drain-then-reply");
    ASSERT_TRUE(peer.ready());
    Session session(Session::Launch::privateRoot, {"--socket", path}, {}, true, &root);
    EXPECT_EQ(readToEnd(session.proof.read.get()), std::optional<std::string>(Bridge::proofLine));
    // 100000 bytes exceed the usual 65536-byte capacity of a Linux pipe, so the write cannot
    // finish unless the bridge is reading meanwhile. The count in the reply shows that nothing was
    // lost or added.
    ASSERT_TRUE(writeText(session.input.write.get(), std::string(100000, 'q')));
    const Outcome outcome = session.finish();
    EXPECT_EQ(outcome.output, "received 100000\n");
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.exit, exitedWith(0));
}

TEST_F(OfficialCodexHostBridgeInstalled, ClosedDescriptor3FailsBeforeConnecting)
{
    // A genuine build is in place, so the closed descriptor is the remaining reason to refuse.
    const PrivateRoot root = rootWith({{chatgptSlot, chatgptBuild}});
    const std::string path = sockets.file("peer.sock");
    const UniqueFd listener = listenAt(path);
    ASSERT_TRUE(listener.valid());
    Session session(Session::Launch::privateRoot, {"--socket", path}, {}, false, &root);
    const Outcome outcome = session.finish();
    EXPECT_EQ(outcome.exit, exitedWith(2));
    EXPECT_EQ(outcome.error, Bridge::errorLine);
    // As in the seam test, the proof pipe would tell nothing; an idle listener shows that the
    // bridge stopped before connecting.
    EXPECT_FALSE(connectionPending(listener.get(), 100ms));
}
