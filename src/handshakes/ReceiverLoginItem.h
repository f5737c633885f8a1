#pragma once

// The login-item channel: the receiver app asks the desktop app around it for
// its login-item state (with the web-login state carried along) over a local
// stream socket in the per-user runtime folder. One request line, one reply
// line per connection; each end proves that the other runs the expected
// signed executable of the same user, and the receiver also that the answer
// comes from the very desktop process it asked.

#include "platform/ProcessStamp.h"
#include "relay/wire/ClaudeNativeFailure.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ReceiverLoginItem {

enum class Operation : std::uint8_t { status, enable, disable };

std::string_view rawValue(Operation operation);
// Exact raw texts only: "Status" or "status " is no operation.
std::optional<Operation> parseOperation(std::string_view raw);
// The operation a request line names (without its line feed): valid UTF-8
// and exactly one operation's text.
std::optional<Operation> requestOperation(std::string_view line);

struct State {
    bool enabled = false;
    bool canChange = false;
    bool needsSettings = false;
    // The raw web-login state and when it was set, milliseconds since 1970.
    std::optional<std::string> authentication{};
    std::optional<double> authenticationCheckedAtMs{};

    bool operator==(const State&) const = default;
};

// The reply's JSON, without its line feed; absent keys are left out.
std::string encode(const State& state);
// Other keys are ignored; the three Booleans are required.
std::optional<State> decode(std::string_view bytes);

// Bytes accepted before the line feed.
inline constexpr std::size_t maxRequestBytes = 12;
inline constexpr std::size_t maxReplyBytes = 256;

// The socket of one desktop process: named by its pid and start second, in
// the given runtime folder.
std::expected<std::string, ClaudeNativeFailure> address(const ProcessStamp& stamp,
                                                        const std::string& runtimeDirectory);

// Receiver side: asks the desktop process `pid`, which must run the signed
// executable at `mainExecutable`. Blocking, within the channel's deadlines;
// never call it on a thread that must stay responsive.
std::expected<State, ClaudeNativeFailure> request(Operation operation, std::int32_t pid,
                                                  const std::string& mainExecutable,
                                                  const std::string& runtimeDirectory);

// Desktop side: listens for the embedded receiver executable. Connections are
// accepted, checked and read on the listener's own thread, one at a time;
// `apply` runs, and the reply is written, in the task handed to `post`, which
// must run it on the owner's thread (the app's main thread). Releasing the
// listener closes the socket and removes its file; a task still waiting then
// closes its connection without applying anything.
class Listener final {
public:
    using Apply = std::function<std::optional<State>(Operation)>;
    using Post = std::function<void(std::function<void()>)>;

    static std::expected<std::unique_ptr<Listener>, ClaudeNativeFailure> start(const std::string& helperExecutable,
                                                                              const std::string& runtimeDirectory,
                                                                              Apply apply, Post post);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& path() const { return path_; }

private:
    struct Shared;
    Listener() = default;
    void run();
    void serve(int connection);

    std::string path_;
    std::string helper_;
    int socket_ = -1;
    int wake_ = -1;
    std::uint64_t inode_ = 0;
    std::shared_ptr<Shared> shared_;
    Post post_;
    std::thread thread_;
};

} // namespace ReceiverLoginItem
