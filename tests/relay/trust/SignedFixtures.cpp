/*
 * Builds the files, signed bundles and child processes that the tests work on. The file helpers
 * create missing parent folders and set the mode explicitly; receiverBundle uses them to lay out
 * an app, signs both executables with the shared test key and seals the whole last. Setup problems
 * in signing or key loading are thrown, so a test does not go on with a half-made bundle. Child
 * runs a program behind two pipes: lines are read through a buffer under a deadline, and ending it
 * closes the input before resorting to a kill.
 */
#include "SignedFixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace SignedFixtures {

// The mode goes on the last folder alone; parents created on the way get the default permissions.
// Setting it afterwards makes it exact whatever the umask, and also changes a folder that already
// existed.
void makeDirectories(const std::string& path, mode_t mode)
{
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
}

void writeFile(const std::string& path, const std::string& contents, mode_t mode)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the contents are
    // written out before the mode is set. A mode without write permission therefore works for a
    // new file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    ::chmod(path.c_str(), mode);
}

void copyFile(const std::string& from, const std::string& to, mode_t mode)
{
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    // copy_file carries over the source's permissions, which is why the mode is set again
    // afterwards.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
}

// Writes in pieces of at most 1 MiB, so a large count needs little memory: 2.5 MiB goes out as 1,
// 1 and 0.5. A count of zero adds nothing.
void appendBytes(const std::string& path, std::size_t count, char byte)
{
    std::ofstream file(path, std::ios::binary | std::ios::app);
    const std::string chunk(1 << 20, byte);
    while (count > 0) {
        const std::size_t part = std::min(count, chunk.size());
        file.write(chunk.data(), static_cast<std::streamsize>(part));
        count -= part;
    }
}

// Keys and values are inserted as they stand, so they must not contain characters that are special
// in XML. The map keeps its keys sorted, which gives the same text for the same entries.
std::string infoPlist(const std::map<std::string, std::string>& strings)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : strings) xml += "<key>" + key + "</key><string>" + value + "</string>\n";
    return xml + "</dict>\n</plist>\n";
}

const CodeSignature::SigningKey& testVendorKey()
{
    // Loaded on first use and then shared by reference for the rest of the run. If loading throws,
    // the static stays uninitialised and the next call tries again.
    static const CodeSignature::SigningKey key = [] {
        auto loaded = CodeSignature::SigningKey::load(MOVRA_TEST_ANCHOR_KEY);
        if (!loaded) throw std::runtime_error("the test vendor key cannot be loaded");
        return std::move(*loaded);
    }();
    return key;
}

void signExecutable(const std::string& path, const std::string& identifier, const std::string& team,
                    const std::string& informationXml)
{
    const CodeSignature::Identity identity{.identifier = identifier, .team = team, .informationXml = informationXml};
    const auto result = CodeSignature::signExecutable(path, identity, &testVendorKey());
    if (!result) throw std::runtime_error(std::string("signing failed: ") + CodeSignature::describe(result.error()));
}

// Order matters: the property list, executables and resources must be in place before signBundle,
// since anything changed afterwards no longer matches the seal. An error in either kind of signing
// is thrown.
std::string receiverBundle(const std::string& parent, const std::string& program, const ReceiverBundleOptions& options)
{
    const std::string bundle = parent + "/Movra Desktop Receiver.app";
    const std::string info = infoPlist({{"CFBundleIdentifier", options.identifier},
                                        {"CFBundleExecutable", options.executableKey},
                                        {"CFBundleShortVersionString", "1.0.0"}});
    writeFile(bundle + "/Contents/Info.plist", info, 0644);
    for (const char* name : {"MovraDesktopReceiver", "MovraOfficialClaudeHostBridge"}) {
        const std::string path = bundle + "/Contents/MacOS/" + name;
        // Signing happens in place, so it is done on the copy and the given program stays
        // unchanged.
        copyFile(program, path, 0755);
        // The helper's signature embeds the same text that was written to Info.plist; the bridge
        // gets an empty one, which signs none. Wrapping the literal in std::string compares the
        // characters and not two pointers.
        signExecutable(path, options.identifier, "MOVRATEST1", name == std::string("MovraDesktopReceiver") ? info : "");
    }
    makeDirectories(bundle + "/Contents/Resources", 0755);
    if (!options.serviceJson.empty()) {
        writeFile(bundle + "/Contents/Resources/receiver/service.json", options.serviceJson, 0644);
    }
    // Without this step the executables are still signed individually and only the seal over the
    // bundle is absent.
    if (options.sign) {
        const auto result = CodeSignature::signBundle(bundle, "MOVRATEST1", &testVendorKey());
        if (!result) throw std::runtime_error(std::string("bundle signing failed: ") + CodeSignature::describe(result.error()));
    }
    return bundle;
}

// The first argument must be the program's path, because posix_spawn does not search PATH. A
// failed spawn does not throw: pid() is then -1 and line() returns empty.
Child::Child(const std::vector<std::string>& arguments)
{
    int input[2];
    int output[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. If it held the write
    // end of its own input, closing ours would not give it end of file. The copies made by dup2
    // below do not carry the flag and survive.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The child's ends were closed just above, so a read here reports end of file once no process
    // holds the write end any more.
    input_ = input[1];
    output_ = output[0];
    if (spawned != 0) pid_ = -1;
}

Child::~Child() { end(); }

std::string Child::line()
{
    // One deadline covers the whole call, so output arriving in small pieces cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Looks in the buffer before reading. If one read brings "a\nb\n", this call returns "a"
        // and the next returns "b" without waiting.
        if (const auto feed = buffered_.find('\n'); feed != std::string::npos) {
            std::string result = buffered_.substr(0, feed);
            buffered_.erase(0, feed + 1);
            return result;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || output_ < 0) return {};
        pollfd ready{output_, POLLIN, 0};
        // A timeout and an error, including an interrupted wait, both end in an empty result.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
        char buffer[256];
        const ssize_t count = ::read(output_, buffer, sizeof buffer);
        // At end of file, text without a line feed stays in the buffer and is not returned. An
        // empty line from the child looks the same to the caller as a failure.
        if (count <= 0) return {};
        buffered_.append(buffer, static_cast<std::size_t>(count));
    }
}

// May be called more than once, as the destructor does after an explicit call: the descriptors and
// the process number are set to -1 when done.
void Child::end()
{
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
        // Closing the input asks the child to finish; it then has about 200 x 10 ms = 2 s before
        // it is killed.
        for (int round = 0; round < 200; ++round) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(10000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Closed after the child is gone, so that a last write on its way out does not hit a pipe
    // without a reader.
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

} // namespace SignedFixtures
