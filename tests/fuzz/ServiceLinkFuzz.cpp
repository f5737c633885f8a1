// The receiver app's link with the receiver service: the child's output cut
// into lines in chunks of any size, each line told apart as reply, event or
// nothing, and the address of an "openURL" event.

#include "FuzzSupport.h"

#include "common/StrictJson.h"
#include "receiver/core/ReceiverServiceLink.h"
#include "receiver/vocabulary/ReceiverChatConnectionsParsed.h"

#include <string>
#include <vector>

namespace Link = ReceiverServiceLink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // The first byte sets the chunk size the output arrives in.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view output = Fuzz::text(data + 1, size - 1);

    std::string buffer;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < output.size(); at += chunk) {
        Link::feed(buffer, output.substr(at, chunk), [&](std::string_view line) { lines.emplace_back(line); });
        Fuzz::require(buffer.find('\n') == std::string::npos, "no whole line is left behind");
        Fuzz::require(buffer.size() <= Link::maxUnterminatedBytes, "the unterminated rest keeps its bound");
    }
    std::string joined;
    for (const auto& line : lines) joined += line + "\n";
    // A rest over the limit is thrown away; below it no byte may go missing.
    if (output.size() <= Link::maxUnterminatedBytes) {
        Fuzz::require(joined + buffer == output, "every byte is in a line or in the rest, in order");
    }

    // The chat connections of a "profiles" line read aside come out as the
    // tree's reading; the params keep the rest, and every other line is whole.
    using ReceiverConnectionWizard::ChatConnections;
    constexpr std::string_view asidePath[] = {"params", "chatConnections"};
    const Link::ReadAside aside{"profiles", asidePath, [](const FastJsonView* value) -> std::any {
                                    return ReceiverConnectionWizard::readParsedChatConnections(value);
                                }};
    for (const auto& line : lines) {
        Fuzz::require(line.find('\n') == std::string::npos, "a line holds no line feed");
        const auto classified = Link::classify(line, [](std::int64_t id) { return id % 2 == 1; });
        auto parted = Link::classify(line, [](std::int64_t id) { return id % 2 == 1; }, aside);
        Fuzz::require(parted.index() == classified.index(), "reading aside changes no line's kind");
        if (auto* event = std::get_if<Link::Event>(&parted)) {
            const auto& whole = std::get<Link::Event>(classified).params;
            const auto* record = StrictJson::member(whole, "chatConnections");
            if (const auto* read = std::any_cast<ChatConnections>(&event->aside)) {
                Fuzz::require(event->name == "profiles", "only its event is read aside");
                Fuzz::require(*read == ChatConnections::read(record), "the record reads as the tree's");
                if (record != nullptr) event->params["chatConnections"] = *record;
            }
            Fuzz::require(event->params == whole, "the rest of the params is whole");
        }
        if (const auto* reply = std::get_if<Link::Reply>(&classified)) {
            Fuzz::require(reply->id % 2 == 1, "only a waiting identifier gets a reply");
            if (const auto* result = std::get_if<nlohmann::json>(&reply->outcome)) {
                Fuzz::require(result->is_object(), "a result is an object");
            }
        } else if (const auto* event = std::get_if<Link::Event>(&classified)) {
            Fuzz::require(event->params.is_object(), "an event's params are an object");
            const auto url = event->params.find("url");
            if (url != event->params.end() && url->is_string()) {
                const auto& text = url->get_ref<const std::string&>();
                if (Link::openable(text, false)) Fuzz::require(Link::openable(text, true), "review opens what others open");
                if (Link::openable(text, true)) Fuzz::require(Link::webAddress(text).has_value(), "an openable URL has an address");
            }
        }
    }
    (void)Link::requestLine(7, "profiles/get", nlohmann::json::object());
    return 0;
}
