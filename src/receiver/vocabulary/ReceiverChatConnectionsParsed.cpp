/*
 * Lets the shared record reading run over a value of the quick parser. ParsedValue wraps an
 * optional view and hands out further wrapped values for members and list items, and
 * Reading::record asks it the questions that build a ChatConnections. The rules of the record
 * itself stay in that reading.
 */
#include "receiver/vocabulary/ReceiverChatConnectionsParsed.h"

#include "receiver/vocabulary/ReceiverChatConnectionsReading.h"

#include "common/FastJsonView.h"

namespace ReceiverConnectionWizard {

namespace {

// A value of the parsed text, or none, as the record's reading asks it.
class ParsedValue final {
public:
    explicit ParsedValue(std::optional<FastJsonView> value) : value_(value) {}

    // Tested before any plain question: isNull, string and the like dereference the optional,
    // while member and list also accept none.
    explicit operator bool() const { return value_.has_value(); }
    bool isNull() const { return value_->isNull(); }
    bool isObject() const { return value_->isObject(); }
    bool emptyObject() const { return value_->emptyObject(); }
    ParsedValue member(std::string_view key) const
    {
        return ParsedValue(value_ ? value_->member(key) : std::nullopt);
    }
    std::optional<std::string_view> string() const { return value_->string(); }
    std::optional<bool> boolean() const { return value_->boolean(); }
    std::optional<std::int64_t> integral() const { return value_->integral(); }
    bool list(std::size_t max, std::vector<ParsedValue>& items) const
    {
        const auto array = value_ ? value_->array() : std::nullopt;
        // The count saturates far above any bound a record sets.
        if (!array || array->size() > max) return false;
        // Reached only once the bound has passed, so an oversized array is refused before any item
        // is wrapped.
        items.reserve(array->size());
        for (const simdjson::dom::element item : *array) items.emplace_back(FastJsonView(item));
        return true;
    }

private:
    std::optional<FastJsonView> value_;
};

} // namespace

ChatConnections readParsedChatConnections(const FastJsonView* value)
{
    // A null pointer becomes none, which record answers with unavailable.
    return Reading::record(ParsedValue(value != nullptr ? std::optional<FastJsonView>(*value) : std::nullopt));
}

} // namespace ReceiverConnectionWizard
