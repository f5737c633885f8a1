/*
 * Sends one RPC to the relay that belongs to this session and returns its answer. rpc() lists the
 * socket directory, connects to each candidate in turn, checks the process behind it and asks
 * whether it is eligible; exactly one may remain. That relay and the host are then checked once
 * more before the input is submitted on the connection already open. A single deadline covers the
 * whole call, and the map of open sockets is shared by the scan's callbacks and emptied of every
 * candidate that fails.
 */
#include "relay/session/ClaudeRPCClient.h"

#include "relay/wire/ClaudeNativeIO.h"
#include "relay/trust/ClaudeNativePackage.h"
#include "relay/wire/ClaudeRPCLimits.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/session/ClaudeSessionNative.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;

constexpr std::size_t scanLimit = 128;
// With a deadline two seconds away, new candidates are taken up only during the first 1.5 seconds;
// the remainder is kept for the submission.
constexpr auto scanReserve = std::chrono::milliseconds(500);

ClaudeNativeIO::Seconds left(Clock::time_point deadline)
{
    // A deadline already passed gives zero, not a negative wait.
    return std::max(ClaudeNativeIO::Seconds(0), ClaudeNativeIO::Seconds(deadline - Clock::now()));
}

std::string textOf(const Json& input, const char* key)
{
    const auto found = input.find(key);
    return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string operationOf(const Json& input) { return textOf(input, "operation"); }

} // namespace

namespace ClaudeRPCScan {

// For each item the callbacks run in a fixed order and stop at the first failure, so `verify` and
// `eligible` may rely on what `peerParent` set up. `release` also gets items for which nothing was
// opened, and must cope with that.
std::vector<Item> candidates(const std::vector<Item>& items, const ClaudeVerifiedHost& host,
                             const std::function<bool()>& continuing,
                             const std::function<std::expected<ProcessStamp, ClaudeNativeFailure>(const Item&)>& peerParent,
                             const std::function<std::expected<ClaudeVerifiedHost, ClaudeNativeFailure>(const Item&)>& verify,
                             const std::function<std::expected<bool, ClaudeNativeFailure>(const Item&)>& eligible,
                             const std::function<void(const Item&)>& release)
{
    const std::string instance = host.instance();
    std::vector<Item> passed;
    for (const auto& item : items) {
        const bool ok = [&] {
            if (!continuing()) return false;
            const auto parent = peerParent(item);
            if (!parent || !inspects(*parent, host)) return false;
            const auto verified = verify(item);
            if (!verified || verified->instance() != instance) return false;
            const auto answer = eligible(item);
            return answer && *answer;
        }();
        if (ok) {
            passed.push_back(item);
        } else {
            release(item);
        }
    }
    return passed;
}

std::expected<ProcessStamp, ClaudeNativeFailure> peerParent(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel supplies these credentials, so the pid does not depend on anything the peer says
    // about itself.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::unexpected(ClaudeNativeFailure::proof);
    }
    const auto peer = ProcessStamp::read(credentials.pid);
    if (!peer) return std::unexpected(ClaudeNativeFailure::proof);
    const auto parent = ProcessStamp::read(peer->parent);
    if (!parent) return std::unexpected(ClaudeNativeFailure::proof);
    return *parent;
}

bool inspects(const ProcessStamp& stamp, const ClaudeVerifiedHost& host)
{
    // The start time is compared because a pid can be reused: the same pid with another start
    // second is a different process.
    return stamp.pid == host.process.pid && stamp.uid == host.process.uid && stamp.seconds == host.process.seconds
        && stamp.microseconds == host.process.microseconds;
}

bool socketName(const std::string& name)
{
    // 32 hex digits and the five characters of ".sock" make 37; checking the size first keeps
    // longer names with a valid beginning out.
    return name.size() == 37 && name.ends_with(".sock") && Wire::lowerHex(std::string_view(name).substr(0, 32), 32);
}

} // namespace ClaudeRPCScan

namespace ClaudeRPCHandshake {

// A "no" from the relay is the value false, while a timeout or malformed reply is a failure. The
// scan drops the candidate in both cases.
std::expected<bool, ClaudeNativeFailure> eligible(ClaudeNativeSocket& socket, const std::string& session,
                                                  const std::string& lease, Clock::time_point deadline)
{
    const auto failed = std::unexpected(ClaudeNativeFailure::protocolFailure);
    const auto now = Clock::now();
    if (now >= deadline) return failed;
    if (!socket.sendObject(Frames::rpcCheckLine(session, lease), ClaudeRPCLimits::clientSend(deadline, now).count())) {
        return failed;
    }
    // The clock is read again because the send above has used up part of the time.
    const auto line = ClaudeNativeIO::line(socket.fd(), Wire::defaultMax,
                                           ClaudeRPCLimits::eligibilityWait(deadline, Clock::now()));
    if (!line) return failed;
    const auto reply = Wire::object(*line, Wire::defaultMax);
    if (!reply) return failed;
    const auto answer = Frames::eligibilityOf(*reply);
    if (!answer) return failed;
    return *answer;
}

// Every failure here is `uncertain`, even a failed send, because the relay may already have
// received the input and passed it on.
std::expected<Json, ClaudeNativeFailure> submit(ClaudeNativeSocket& socket, const Json& input, Clock::time_point deadline)
{
    const auto uncertain = std::unexpected(ClaudeNativeFailure::uncertain);
    if (!socket.sendObject(Frames::rpcSubmit(input), ClaudeRPCLimits::clientSend(deadline, Clock::now()).count())) {
        return uncertain;
    }
    const std::string operation = operationOf(input);
    // The relay encodes its answer under the limit for the same operation, so a longer line cannot
    // be a proper receipt.
    const std::size_t limit = Frames::receiptLimit(operation);
    const auto line = ClaudeNativeIO::line(socket.fd(), limit, left(deadline));
    if (!line) return uncertain;
    const auto reply = Wire::object(*line, limit);
    if (!reply) return uncertain;
    // An input without a usable version is judged as version 1.
    if (Frames::successfulReceipt(*reply, operation, Frames::version(input).value_or(1))) return *reply;
    if (Frames::errorAnswer(*reply)) return *reply;
    return uncertain;
}

} // namespace ClaudeRPCHandshake

namespace ClaudeSessionNative {

std::expected<Json, ClaudeNativeError> rpc(const Json& input, const ClaudeNativePackage& package,
                                           const ClaudeVerifiedHost& host, const std::string& directory,
                                           Clock::time_point deadline, const std::string& base)
{
    std::vector<std::string> names;
    {
        const auto close = [](DIR* open) { ::closedir(open); };
        std::unique_ptr<DIR, decltype(close)> listing(::opendir(directory.c_str()), close);
        if (!listing) return std::unexpected(ClaudeNativeError::platform(directory + ": " + std::strerror(errno)));
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        while (const dirent* entry = ::readdir(listing.get())) {
            std::string name = entry->d_name;
            if (ClaudeRPCScan::socketName(name)) names.push_back(std::move(name));
        }
        if (errno != 0) return std::unexpected(ClaudeNativeError::platform(directory + ": " + std::strerror(errno)));
    }
    // Directory order is arbitrary; sorting makes the scan take the sockets in the same order each
    // time.
    std::sort(names.begin(), names.end());
    // 128 matching names are still scanned, 129 are refused before any connection is made.
    if (names.size() > scanLimit) return std::unexpected(ClaudeNativeFailure::proof);

    std::map<std::string, std::shared_ptr<ClaudeNativeSocket>> sockets;
    std::map<std::string, ProcessStamp> parents;
    // Every connection still open when the call ends is shut down here.
    struct StopAll {
        // stopAll is declared after the map it refers to, so its destructor runs while the map
        // still exists.
        std::map<std::string, std::shared_ptr<ClaudeNativeSocket>>& sockets;
        ~StopAll()
        {
            for (auto& [name, socket] : sockets) socket->stop();
        }
    } stopAll{sockets};

    const std::string session = textOf(input, "session_id");
    const std::string lease = textOf(input, "lease");
    const auto kept = ClaudeRPCScan::candidates(
        names, host, [&] { return deadline - Clock::now() > scanReserve; },
        [&](const std::string& name) -> std::expected<ProcessStamp, ClaudeNativeFailure> {
            const std::string path = directory + "/" + name;
            if (!ClaudeNativePackage::candidate(path, base)) return std::unexpected(ClaudeNativeFailure::proof);
            auto connected = ClaudeNativeIO::connect(path);
            if (!connected) return std::unexpected(connected.error());
            auto socket = std::make_shared<ClaudeNativeSocket>(connected->release());
            // Stored before the peer is checked, so that the release callback finds the socket and
            // stops it if the check fails.
            sockets[name] = socket;
            return ClaudeRPCScan::peerParent(socket->fd());
        },
        [&](const std::string& name) -> std::expected<ClaudeVerifiedHost, ClaudeNativeFailure> {
            // The engine was verified by this very process as it started.
            const auto relay = ClaudeEngineTrust::relayPeerOf(sockets.at(name)->fd(), package.helper, host);
            if (!relay) return std::unexpected(relay.error());
            // Kept so that the chosen relay can be compared with its process again just before the
            // submission.
            parents[name] = *relay;
            // Handing back `host` itself makes the instance comparison in candidates() hold; what
            // decides here is the relay check above.
            return host;
        },
        [&](const std::string& name) {
            return ClaudeRPCHandshake::eligible(*sockets.at(name), session, lease, deadline);
        },
        [&](const std::string& name) {
            // The name is missing when the path was refused or the connection failed, hence the
            // lookup instead of at().
            if (const auto found = sockets.find(name); found != sockets.end()) {
                found->second->stop();
                sockets.erase(found);
            }
        });

    // If time ran out, later sockets may not have been asked, so even a single relay left over is
    // not known to be the only one.
    if (deadline - Clock::now() <= scanReserve) return std::unexpected(ClaudeNativeFailure::protocolFailure);
    // None means no relay serves this session; two or more leave no way to choose, so nothing is
    // submitted.
    if (kept.size() != 1) return std::unexpected(ClaudeNativeFailure::proof);
    const std::string& chosen = kept.front();

    // The scan took time, so the host is read afresh. getppid() also shows whether this process is
    // still its child, as it gets another parent once the host exits.
    const auto hostNow = ProcessStamp::read(host.process.pid);
    if (!hostNow || *hostNow != host.process || ::getppid() != host.process.pid) {
        return std::unexpected(ClaudeNativeFailure::proof);
    }
    const auto relayNow = ProcessStamp::read(parents.at(chosen).pid);
    if (!relayNow || *relayNow != parents.at(chosen)) return std::unexpected(ClaudeNativeFailure::proof);
    // The last refusal before the input is sent; from the next call on, a failure is reported as
    // uncertain.
    if (!ClaudeRPCLimits::canSubmit(deadline, Clock::now())) return std::unexpected(ClaudeNativeFailure::proof);

    auto answer = ClaudeRPCHandshake::submit(*sockets.at(chosen), input, deadline);
    if (!answer) return std::unexpected(answer.error());
    return *answer;
}

} // namespace ClaudeSessionNative
