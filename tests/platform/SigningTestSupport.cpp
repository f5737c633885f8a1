/*
 * Helpers that prepare files, keys, signatures, sockets and child processes for tests. File and
 * key helpers throw when setup fails, so a test does not go on with half-made input, while signing
 * and process helpers report failure through their result. The caller owns what it gets back:
 * accepted sockets must be closed and started children reaped.
 */
#include "platform/SigningTestSupport.h"
#include "support/TimeScale.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace SigningTestSupport {

std::string readFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) throw std::runtime_error("open " + path);
    std::string bytes;
    char buffer[65536];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, count);
    std::fclose(file);
    return bytes;
}

// Replaces what the file held. The mode is applied after the write, so an existing file changes
// mode too and the umask has no say.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode)
{
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) throw std::runtime_error("write " + path);
    std::fclose(file);
    ::chmod(path.c_str(), mode);
}

void copyFile(const std::string& from, const std::string& to)
{
    struct stat status {};
    ::stat(from.c_str(), &status);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    writeFile(to, readFile(from), status.st_mode & 07777);
}

void flipByte(const std::string& path, long offsetFromStart)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    unsigned char byte = 0;
    if (::pread(fd, &byte, 1, offsetFromStart) != 1) throw std::runtime_error("pread");
    // Flipping the lowest bit changes the byte whatever its value was, and a second call at the
    // same offset restores it. File size and inode stay the same.
    byte ^= 0x01;
    if (::pwrite(fd, &byte, 1, offsetFromStart) != 1) throw std::runtime_error("pwrite");
    ::close(fd);
}

std::optional<std::string> developmentKey()
{
#ifdef MOVRA_DEVELOPMENT_SIGNING_KEY
    // A key path compiled into the build is not enough: the file must also be readable now,
    // otherwise the caller gets nothing and can decide to skip.
    if (::access(MOVRA_DEVELOPMENT_SIGNING_KEY, R_OK) == 0) return std::string(MOVRA_DEVELOPMENT_SIGNING_KEY);
#endif
    return std::nullopt;
}

std::optional<std::string> testAnchorKey()
{
    const std::string path = MOVRA_TEST_ANCHOR_KEY;
    if (path.empty() || ::access(path.c_str(), R_OK) != 0) return std::nullopt;
    return path;
}

std::string untrustedKey(const TempDir& directory)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    const std::string path = directory / "untrusted.key";
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    // Written without a cipher or passphrase, so it can be loaded without a prompt. Each call
    // makes a new key and overwrites the last one in that folder.
    if (!key || !file || PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("key generation");
    }
    std::fclose(file);
    EVP_PKEY_free(key);
    return path;
}

bool sign(const std::string& path, const std::string& keyPath, const std::string& identifier, const std::string& team,
          const std::string& informationXml)
{
    CodeSignature::Identity identity{identifier, team, informationXml};
    if (keyPath.empty()) return CodeSignature::signExecutable(path, identity, nullptr).has_value();
    auto key = CodeSignature::SigningKey::load(keyPath);
    // False covers both a key that cannot be loaded and a signing step that fails.
    return key && CodeSignature::signExecutable(path, identity, &*key).has_value();
}

Listener::Listener()
{
    static std::atomic<int> counter{0};
    // The pid separates test processes running side by side, and the counter separates listeners
    // within one process.
    name = "movra-platform-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace: no
    // file appears and none has to be removed.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length must stop right after the name. In an abstract address every counted byte belongs
    // to the name, so trailing zeros would make a different one.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0) {
        throw std::runtime_error("listen");
    }
}

Listener::~Listener()
{
    if (fd >= 0) ::close(fd);
}

int Listener::accept() const
{
    pollfd wait{fd, POLLIN, 0};
    // Waiting first keeps a test from hanging in accept when nobody connects.
    if (::poll(&wait, 1, TestSupport::scaledMs(std::chrono::seconds(10))) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

pid_t spawn(const std::string& executable, const std::string& argument)
{
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    if (::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

pid_t forkRunning(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    // Leaves by _exit, so the child neither flushes output buffered by the parent nor runs the
    // parent's exit handlers.
    if (pid == 0) ::_exit(body());
    return pid;
}

void killAndReap(pid_t pid)
{
    // A failed start gives -1, and kill() with -1 would signal every process this user may reach;
    // 0 would hit the caller's own group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace SigningTestSupport
