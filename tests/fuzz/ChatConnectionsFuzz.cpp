// The "chatConnections" record of the service's status snapshot, and the texts
// the tray and the wizard derive from it.

#include "FuzzSupport.h"

#include "common/FastJsonReader.h"
#include "common/StrictJson.h"
#include "common/TextRules.h"
#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/vocabulary/ReceiverChatConnectionsParsed.h"

#include <optional>

#include <string_view>

using ReceiverConnectionWizard::ChatConnections;

namespace {

// The record's texts are checked by quick forms of the text rules; on any
// bytes they answer as the full count and the trimmed copy would.
void compareTextChecks(std::string_view bytes)
{
    if (bytes.size() > 512) return;
    const auto count = TextRules::graphemeCount(bytes);
    for (const std::size_t max : {0UZ, 1UZ, 2UZ, 3UZ, 8UZ, 33UZ, 80UZ, 200UZ}) {
        Fuzz::require(TextRules::graphemeCountWithin(bytes, max) == (count && *count <= max),
                      "the bound answers as the count");
    }
    Fuzz::require(TextRules::isTrimmed(bytes) == (TextRules::validUtf8(bytes) && TextRules::trimmed(bytes) == bytes),
                  "a trimmed text is its own trimming");
}

// The record read where it lies in the quick parser's text is the record
// read from the strict reader's tree, or the text is refused by both.
void compareParsedReading(std::string_view bytes)
{
    static FastJsonReader reader;
    std::optional<ChatConnections> parsed;
    const auto read = reader.read(bytes, {{}, [&](const FastJsonView* value) {
                                              parsed = ReceiverConnectionWizard::readParsedChatConnections(value);
                                          }});
    const auto tree = StrictJson::read(bytes);
    Fuzz::require(read.value.has_value() == tree.has_value(), "both readers refuse the same texts");
    if (!read.taken) return;
    Fuzz::require(tree.has_value() && parsed.has_value(), "a text read aside is a text the strict reader takes");
    Fuzz::require(*parsed == ChatConnections::read(*tree), "the parsed text reads as the tree");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    compareTextChecks(Fuzz::text(data, size));
    compareParsedReading(Fuzz::text(data, size));
    const auto record = StrictJson::parseObject(Fuzz::text(data, size));
    if (!record) return 0;
    const auto connections = ChatConnections::read(*record);
    if (!connections.available) {
        Fuzz::require(connections.connections.empty(), "an unavailable record lists nothing");
        return 0;
    }
    Fuzz::require(connections.connections.size() <= ChatConnections::maxConnections, "the list keeps its bound");
    (void)connections.fresh(static_cast<std::int64_t>(connections.observedAtMs));
    for (const auto& connection : connections.connections) {
        Fuzz::require(connection.responsibilities.size() <= ChatConnections::maxResponsibilities,
                      "the roles keep their bound");
        (void)connection.invocations();
        (void)connection.lastReceipt();
        (void)connection.originalRead.label();
        if (connection.attention) {
            (void)connection.attention->label();
            (void)connection.attention->action();
        }
    }
    return 0;
}
