// The line a later launch sends the running receiver over its open channel:
// any bytes give a message or none, and a message read writes back as a line
// that reads the same, within the channel's own bounds.

#include "FuzzSupport.h"

#include "receiver/core/ReceiverOpenChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto message = ReceiverOpenChannel::parse(Fuzz::text(data, size));
    if (!message) return 0;
    Fuzz::require(message->urls.size() <= 64, "at most 64 addresses");
    Fuzz::require(message->kind == ReceiverOpenChannel::Message::Kind::urls || message->urls.empty(),
                  "an open request carries no address");
    const auto line = ReceiverOpenChannel::encode(*message);
    Fuzz::require(line.find('\n') == std::string::npos || line.find('\n') == line.size() - 1,
                  "a message is one line");
    std::string_view body = line;
    if (body.ends_with('\n')) body.remove_suffix(1);
    Fuzz::require(ReceiverOpenChannel::parse(body) == message, "a message read writes back the same");
    return 0;
}
