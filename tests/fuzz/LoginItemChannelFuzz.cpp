// The login-item channel's bytes as each end reads them from its socket: the
// listener's request line and the receiver's reply line, each through the
// same bounded line reader and check the channel uses.

#include "FuzzSupport.h"

#include "common/UniqueFd.h"
#include "handshakes/ReceiverLoginItem.h"
#include "relay/wire/ClaudeNativeIO.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

using namespace ReceiverLoginItem;

namespace {

// The line the reader takes from a peer that sent `bytes` and closed.
std::optional<std::string> lineFrom(std::string_view bytes, std::size_t max)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return std::nullopt;
    const UniqueFd reader(ends[0]);
    {
        const UniqueFd writer(ends[1]);
        if (!ClaudeNativeIO::write(writer.get(), bytes, ClaudeNativeIO::Seconds{1.0})) return std::nullopt;
    }
    auto line = ClaudeNativeIO::line(reader.get(), max, ClaudeNativeIO::Seconds{1.0});
    if (!line) return std::nullopt;
    return std::move(*line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = Fuzz::text(data, size);
    // Larger inputs would only fill the socket; the readers stop long before.
    if (input.size() > 4096) return 0;

    if (const auto request = lineFrom(input, maxRequestBytes + 1)) {
        Fuzz::require(request->size() <= maxRequestBytes, "the request line keeps its bound");
        if (const auto operation = requestOperation(*request)) {
            Fuzz::require(input.starts_with(std::string(rawValue(*operation)) + "\n"),
                          "an operation is exactly its text and a line feed");
        }
    }
    if (const auto reply = lineFrom(input, maxReplyBytes + 1)) {
        Fuzz::require(reply->size() <= maxReplyBytes, "the reply line keeps its bound");
        if (const auto state = decode(*reply)) {
            Fuzz::require(decode(encode(*state)) == state, "a state read writes back as one that reads the same");
        }
    }
    // The readers' own checks on any text, whatever a line reader would pass.
    (void)requestOperation(input);
    if (const auto state = decode(input)) {
        Fuzz::require(decode(encode(*state)) == state, "a state read writes back as one that reads the same");
    }
    return 0;
}
