// Strict reading of JSON from other processes, and the sorted writer: every
// typed look-up on every member keeps its promises, and what the writer writes
// reads back as the same value.

#include "FuzzSupport.h"

#include "common/JsonWrite.h"
#include "common/StrictJson.h"
#include "common/TextRules.h"

#include <cmath>

namespace {

using StrictJson::Json;

// Asks one value for each type in turn and holds the answers against one another. It does not
// descend into members, so the caller passes those in itself.
void lookUp(const Json& value)
{
    const auto exact = StrictJson::exactInteger(&value);
    const auto integral = StrictJson::integral(&value);
    const auto number = StrictJson::number(&value);
    // The check runs one way only: a value may be integral without being an exact integer.
    if (exact) Fuzz::require(integral == exact, "an exact integer is integral with the same value");
    if (integral) {
        Fuzz::require(*integral >= -StrictJson::maxSafeInteger && *integral <= StrictJson::maxSafeInteger,
                      "an integral value is a safe integer");
        // The comparison is made in double, so it leans on the range checked above: past 2^53 the
        // cast could round, and two different integers would compare equal.
        Fuzz::require(number && *number == static_cast<double>(*integral), "an integral value is that number");
    }
    if (number) Fuzz::require(std::isfinite(*number), "a number is finite");
    Fuzz::require(!(StrictJson::boolean(&value) && number), "a Boolean is no number");
    (void)StrictJson::exactInteger(&value, -5, 5);
    (void)StrictJson::integral(&value, 0, 1000);
    // This rule leaves allowEmpty unset, so an empty text must be refused here.
    if (const auto text = StrictJson::text(&value, StrictJson::TextRule{.maxUtf16 = 64, .requireTrimmed = true})) {
        Fuzz::require(TextRules::validUtf8(*text) && text->find('\0') == std::string::npos && !text->empty(),
                      "a text is valid UTF-8 without NUL");
    }
    (void)StrictJson::text(&value, StrictJson::TextRule{.maxUtf16 = 4096, .requireTrimmed = false, .allowEmpty = true});
    if (const auto* list = StrictJson::list(&value, 16)) Fuzz::require(list->size() <= 16, "a list keeps its bound");
    if (const auto* object = StrictJson::object(&value)) {
        (void)StrictJson::exactKeys(*object, {"id", "result"});
        (void)StrictJson::keysWithin(*object, {"id", "result", "error"});
        (void)StrictJson::member(*object, "id");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = Fuzz::text(data, size);
    const auto object = StrictJson::parseObject(bytes);
    const auto value = StrictJson::parse(bytes);
    // A value that parses but is not an object, such as [1], passes with no object read.
    Fuzz::require(!object || (value && *value == *object), "an object parses the same either way");
    if (!value) return 0;
    Fuzz::require(TextRules::validUtf8(bytes), "only valid UTF-8 parses");

    // Only the top value and its direct members are looked up: for {"a":{"b":1}} that is the whole
    // object and {"b":1}, but not the 1.
    lookUp(*value);
    if (value->is_object()) {
        for (const auto& [key, member] : value->items()) lookUp(member);
    } else if (value->is_array()) {
        for (const auto& item : *value) lookUp(item);
    }

    // Values are compared, not bytes, because the writer sorts keys: {"b":1,"a":2} comes back in
    // another order and still has to be equal.
    const auto written = JsonWrite::sorted(*value);
    Fuzz::require(written.has_value(), "a parsed value can be written");
    const auto again = StrictJson::parse(*written);
    Fuzz::require(again && *again == *value, "a written value reads back the same");
    return 0;
}
