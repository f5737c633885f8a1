#pragma once

// Test helpers: private temporary folders, signed stand-in executables and
// bundles, and child processes that announce themselves on a line.

#include "platform/CodeSigning.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace SignedFixtures {

using TempDir = TestSupport::TempDir;

void makeDirectories(const std::string& path, mode_t mode = 0700);
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0600);
void copyFile(const std::string& from, const std::string& to, mode_t mode = 0700);
void appendBytes(const std::string& path, std::size_t count, char byte);
std::string infoPlist(const std::map<std::string, std::string>& strings);

const CodeSignature::SigningKey& testVendorKey();
// Signs in place with the test vendor anchor; an empty information list signs none.
void signExecutable(const std::string& path, const std::string& identifier, const std::string& team,
                    const std::string& informationXml = {});

struct ReceiverBundleOptions {
    std::string identifier = "com.movra.desktop-receiver";
    std::string executableKey = "MovraDesktopReceiver";
    std::string serviceJson; // Contents/Resources/receiver/service.json when not empty
    bool sign = true;
};
// <parent>/Movra Desktop Receiver.app with both executables (copies of `program`) signed.
std::string receiverBundle(const std::string& parent, const std::string& program, const ReceiverBundleOptions& options = {});

// A child process with a pipe on each standard stream; ended (input closed,
// then SIGKILL if it lingers) and reaped on destruction.
class Child final {
public:
    explicit Child(const std::vector<std::string>& arguments);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // The next line of its standard output, waiting at most five seconds; empty on failure.
    std::string line();
    void end();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

} // namespace SignedFixtures
