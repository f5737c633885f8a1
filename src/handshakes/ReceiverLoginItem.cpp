#include "handshakes/ReceiverLoginItem.h"

#include "common/RealPath.h"
#include "common/JsonWrite.h"
#include "common/StrictJson.h"
#include "common/TextRules.h"
#include "common/UniqueFd.h"
#include "platform/CodeTrust.h"
#include "relay/wire/ClaudeNativeIO.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace ReceiverLoginItem {

namespace {

using Seconds = ClaudeNativeIO::Seconds;

constexpr std::array<std::pair<Operation, std::string_view>, 3> operations{{
    {Operation::status, "status"},
    {Operation::enable, "enable"},
    {Operation::disable, "disable"},
}};

// Receiver: the connect waits 1 second (ClaudeNativeIO::connect), the request
// write and the reply read 5 seconds each. Desktop: the request read and the
// reply write 1 second each, so the main thread is held at most 1 second.
constexpr Seconds clientWrite{5.0};
constexpr Seconds clientRead{5.0};
constexpr Seconds listenerRead{1.0};
constexpr Seconds listenerWrite{1.0};
constexpr int backlog = 4;
// The pause after a failed accept, doubling from the first to the last.
constexpr int firstAcceptPauseMs = 10;
constexpr int lastAcceptPauseMs = 500;

using ClaudeNative::fail;

} // namespace

struct Listener::Shared {
    Apply apply;
    // Set when the listener is released: queued tasks then only close.
    std::atomic<bool> closed{false};
};

std::string_view rawValue(Operation operation)
{
    for (const auto& [value, raw] : operations) {
        if (value == operation) return raw;
    }
    return {};
}

std::optional<Operation> parseOperation(std::string_view raw)
{
    for (const auto& [value, text] : operations) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

std::optional<Operation> requestOperation(std::string_view line)
{
    if (line.size() > maxRequestBytes || !TextRules::validUtf8(line)) return std::nullopt;
    return parseOperation(line);
}

std::string encode(const State& state)
{
    nlohmann::json value{{"enabled", state.enabled}, {"canChange", state.canChange}, {"needsSettings", state.needsSettings}};
    if (state.authentication) value["authentication"] = *state.authentication;
    if (state.authenticationCheckedAtMs) value["authenticationCheckedAtMs"] = *state.authenticationCheckedAtMs;
    return JsonWrite::sorted(value).value_or(std::string());
}

std::optional<State> decode(std::string_view bytes)
{
    const auto object = StrictJson::parseObject(bytes);
    if (!object) return std::nullopt;
    State state;
    const auto enabled = StrictJson::boolean(StrictJson::member(*object, "enabled"));
    const auto canChange = StrictJson::boolean(StrictJson::member(*object, "canChange"));
    const auto needsSettings = StrictJson::boolean(StrictJson::member(*object, "needsSettings"));
    if (!enabled || !canChange || !needsSettings) return std::nullopt;
    state.enabled = *enabled;
    state.canChange = *canChange;
    state.needsSettings = *needsSettings;
    // Optional keys: absent or null is absent; any other type spoils the reply.
    const auto* authentication = StrictJson::member(*object, "authentication");
    if (authentication && !authentication->is_null()) {
        state.authentication = StrictJson::text(authentication, {.maxUtf16 = maxReplyBytes, .requireTrimmed = false,
                                                                 .allowEmpty = true});
        if (!state.authentication) return std::nullopt;
    }
    const auto* checkedAt = StrictJson::member(*object, "authenticationCheckedAtMs");
    if (checkedAt && !checkedAt->is_null()) {
        state.authenticationCheckedAtMs = StrictJson::number(checkedAt);
        if (!state.authenticationCheckedAtMs) return std::nullopt;
    }
    return state;
}

std::expected<std::string, ClaudeNativeFailure> address(const ProcessStamp& stamp,
                                                        const std::string& runtimeDirectory)
{
    if (runtimeDirectory.empty() || runtimeDirectory.front() != '/') return fail(ClaudeNativeFailure::protocolFailure);
    std::string path = runtimeDirectory;
    if (path.back() != '/') path.push_back('/');
    path += "movra-login-" + std::to_string(stamp.pid) + "-" + std::to_string(stamp.seconds) + ".sock";
    if (!ClaudeNativeIO::socketPath(path)) return fail(ClaudeNativeFailure::protocolFailure);
    return path;
}

std::expected<State, ClaudeNativeFailure> request(Operation operation, std::int32_t pid,
                                                  const std::string& mainExecutable,
                                                  const std::string& runtimeDirectory)
{
    const auto stamp = ProcessStamp::read(pid);
    if (!stamp) return fail(ClaudeNativeFailure::proof);
    const auto path = address(*stamp, runtimeDirectory);
    if (!path) return fail(path.error());
    // Non-blocking and close-on-exec from the start; SIGPIPE is ignored process-wide.
    auto socket = ClaudeNativeIO::connect(*path);
    if (!socket) return fail(ClaudeNativeFailure::protocolFailure);
    const auto expected = realPath(mainExecutable);
    if (!expected) return fail(ClaudeNativeFailure::proof);
    // The answering process must be the very one whose stamp named the
    // socket: a desktop app that ended and left its pid to another process of
    // the same executable is refused here.
    const auto peer = CodeTrust::peer(socket->get(), *expected);
    if (!peer || *peer != *stamp) return fail(ClaudeNativeFailure::proof);
    const std::string line = std::string(rawValue(operation)) + "\n";
    if (!ClaudeNativeIO::write(socket->get(), line, clientWrite)) return fail(ClaudeNativeFailure::protocolFailure);
    const auto reply = ClaudeNativeIO::line(socket->get(), maxReplyBytes + 1, clientRead);
    if (!reply) return fail(ClaudeNativeFailure::protocolFailure);
    auto state = decode(*reply);
    if (!state) return fail(ClaudeNativeFailure::protocolFailure);
    return std::move(*state);
}

std::expected<std::unique_ptr<Listener>, ClaudeNativeFailure> Listener::start(const std::string& helperExecutable,
                                                                             const std::string& runtimeDirectory,
                                                                             Apply apply, Post post)
{
    auto helper = realPath(helperExecutable);
    if (!helper) return fail(ClaudeNativeFailure::proof);
    const auto own = ProcessStamp::read(static_cast<std::int32_t>(::getpid()));
    if (!own) return fail(ClaudeNativeFailure::proof);
    const auto path = address(*own, runtimeDirectory);
    if (!path) return fail(path.error());
    const auto socketAddress = ClaudeNativeIO::socketPath(*path);
    if (!socketAddress) return fail(ClaudeNativeFailure::protocolFailure);

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return fail(ClaudeNativeFailure::protocolFailure);
    // A file already at the path is left alone: binding then fails.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&socketAddress->address), socketAddress->length) != 0) {
        return fail(ClaudeNativeFailure::protocolFailure);
    }
    struct stat status {};
    if (::chmod(path->c_str(), 0600) != 0 || ::listen(socket.get(), backlog) != 0
        || ::lstat(path->c_str(), &status) != 0) {
        ::unlink(path->c_str());
        return fail(ClaudeNativeFailure::protocolFailure);
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        ::unlink(path->c_str());
        return fail(ClaudeNativeFailure::protocolFailure);
    }

    std::unique_ptr<Listener> listener(new Listener());
    listener->path_ = *path;
    listener->helper_ = std::move(*helper);
    listener->socket_ = socket.release();
    listener->wake_ = wake.release();
    listener->inode_ = static_cast<std::uint64_t>(status.st_ino);
    listener->shared_ = std::make_shared<Shared>();
    listener->shared_->apply = std::move(apply);
    listener->post_ = std::move(post);
    listener->thread_ = std::thread([raw = listener.get()] { raw->run(); });
    return listener;
}

Listener::~Listener()
{
    shared_->closed = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(socket_);
    ::close(wake_);
    // Only our own socket file: a later listener may have taken the name.
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_ino) == inode_) {
        ::unlink(path_.c_str());
    }
}

void Listener::run()
{
    // A connection that cannot be accepted (no descriptor left, no memory)
    // stays queued and the socket stays readable: wait a doubling pause, still
    // woken by the release, before the next try, so the thread never spins.
    int pauseMs = 0;
    for (;;) {
        if (pauseMs > 0) {
            pollfd wake{wake_, POLLIN, 0};
            const int woken = ::poll(&wake, 1, pauseMs);
            if (woken < 0 && errno != EINTR) return;
            if (woken > 0) return;
        }
        std::array<pollfd, 2> watched{{{socket_, POLLIN, 0}, {wake_, POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) return;
        int connection = -1;
        if ((watched[0].revents & POLLIN) != 0) {
            connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // Nothing left to take, or a peer that gave up: nothing to wait for.
            if (connection < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) {
                continue;
            }
        }
        if (connection < 0) {
            pauseMs = std::clamp(pauseMs * 2, firstAcceptPauseMs, lastAcceptPauseMs);
            continue;
        }
        pauseMs = 0;
        serve(connection);
    }
}

void Listener::serve(int connection)
{
    auto owned = std::make_shared<UniqueFd>(connection);
    const auto peer = CodeTrust::peer(owned->get(), helper_);
    if (!peer) return;
    const auto line = ClaudeNativeIO::line(owned->get(), maxRequestBytes + 1, listenerRead);
    const auto operation = line ? requestOperation(*line) : std::nullopt;
    if (!operation) return;
    post_([shared = shared_, owned, stamp = *peer, operation = *operation] {
        // A peer that ended or was replaced while the task waited gets
        // nothing, and its request is not carried out.
        if (!shared->closed && ProcessStamp::isLive(stamp)) {
            if (const auto state = shared->apply(operation)) {
                [[maybe_unused]] const auto written =
                    ClaudeNativeIO::write(owned->get(), encode(*state) + "\n", listenerWrite);
            }
        }
        // Closed here, whenever the task itself is released.
        owned->reset();
    });
}

} // namespace ReceiverLoginItem
