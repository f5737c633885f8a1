#pragma once

// Temporary folders, copies of real built executables, keys and child
// processes for the platform tests.

#include "platform/CodeSigning.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "../support/TempDir.h"

namespace SigningTestSupport {

// Other users' processes in these tests must reach the folder, so it is 0755.
class TempDir final : public TestSupport::TempDir {
public:
    TempDir() : TestSupport::TempDir(0755) {}
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
void copyFile(const std::string& from, const std::string& to);
void flipByte(const std::string& path, long offsetFromStart);

// Keys: the build's development product key, the test vendor anchor, or a
// fresh Ed25519 key that no build trusts.
std::optional<std::string> developmentKey();
std::optional<std::string> testAnchorKey();
std::string untrustedKey(const TempDir& directory);

// Signs with the key file (empty: ad-hoc); true on success.
bool sign(const std::string& path, const std::string& keyPath, const std::string& identifier, const std::string& team,
          const std::string& informationXml = {});

// Abstract local listening socket with a unique name.
struct Listener {
    int fd = -1;
    std::string name;
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Accepts one connection within 10 seconds; -1 on time-out.
    int accept() const;
};

// Starts `executable` with one argument; -1 on failure.
pid_t spawn(const std::string& executable, const std::string& argument);
// Forks a child that runs `body` and exits with its result.
pid_t forkRunning(const std::function<int()>& body);
void killAndReap(pid_t pid);

} // namespace SigningTestSupport
