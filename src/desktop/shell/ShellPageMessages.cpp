/*
 * Turns untrusted page text and JSON into typed values, or into nothing. Text answers go through
 * read, which caps size before parsing; the other readers take JSON that is already parsed. Each
 * reader checks shape first, then types, then ranges, so later lines can use a member without
 * testing it again. Most refuse a bad message as a whole, while accountAnswer and callAnswer keep
 * the parts they could establish before the fault. The throttle at the end is separate and holds
 * the only state kept between calls.
 */
#include "desktop/shell/ShellPageMessages.h"

#include "common/TextRules.h"

#include <cmath>

using StrictJson::Json;

std::optional<ShellAccount> ShellAccount::make(std::string_view id, std::string_view label)
{
    // Sizes count bytes, not characters: an id of 42 three-byte characters (126 bytes) fits, one
    // of 43 (129 bytes) does not. An empty label is accepted, an empty id is not. The struct can
    // also be filled directly, so these bounds hold only for accounts built here.
    if (id.empty() || id.size() > 128 || label.size() > 512) return std::nullopt;
    if (!TextRules::validUtf8(id) || !TextRules::validUtf8(label)) return std::nullopt;
    if (TextRules::hasControlOrFormat(id) || TextRules::hasControlOrFormat(label)) return std::nullopt;
    return ShellAccount{std::string(id), std::string(label)};
}

namespace ShellPageMessages {

std::optional<Json> read(std::string_view text)
{
    if (text.size() > maxMessageBytes) return std::nullopt;
    return StrictJson::parse(text);
}

bool acceptsConnectionHelp(const Json& body, bool ownWebView, bool rootShell, bool consentWindow, bool mainFrame,
                           bool trustedOrigin, bool currentHomeDocument)
{
    // The six flags are the caller's own findings; the body is not looked at until all of them
    // hold, so nothing in a message can make up for a wrong frame or origin.
    if (!ownWebView || !rootShell || consentWindow || !mainFrame || !trustedOrigin || !currentHomeDocument) return false;
    if (!body.is_object() || !StrictJson::exactKeys(body, {"action"})) return false;
    // exactKeys has already established the key, which is why the pointer is used without a null
    // test.
    const Json* action = StrictJson::member(body, "action");
    return action->is_string() && action->get_ref<const std::string&>() == "open-help";
}

bool isIdentityRefresh(const Json& body) { return body.is_string() && body.get_ref<const std::string&>() == "refresh"; }

bool isDocumentStart(const Json& body) { return body.is_string() && body.get_ref<const std::string&>() == "start"; }

std::optional<std::string> sourceAddress(const Json& body)
{
    if (!body.is_string()) return std::nullopt;
    const auto& address = body.get_ref<const std::string&>();
    // Only the form of the text is checked here. Whether it parses as an address, and where it may
    // lead, is left to the caller.
    if (address.empty() || address.size() > maxSourceBytes || !TextRules::validUtf8(address)
        || TextRules::hasControlOrFormat(address)) {
        return std::nullopt;
    }
    return address;
}

std::optional<bool> captureState(const Json& body)
{
    // Absent means a malformed report, which differs from a valid report of false. Callers must
    // test the optional first and then its value.
    if (!body.is_object() || !StrictJson::exactKeys(body, {"audio"})) return std::nullopt;
    return StrictJson::boolean(StrictJson::member(body, "audio"));
}

namespace {

std::optional<double> finite(const Json* value)
{
    // Passes an absent number on as absent, so callers need a single test for missing, mistyped
    // and non-finite values.
    const auto number = StrictJson::number(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

} // namespace

std::optional<ChromeGeometry> chromeGeometry(const Json& body)
{
    if (!body.is_object() || !StrictJson::exactKeys(body, {"width", "height", "headerHeight", "blocked", "rects"})) {
        return std::nullopt;
    }
    ChromeGeometry geometry;
    const auto width = finite(StrictJson::member(body, "width"));
    const auto height = finite(StrictJson::member(body, "height"));
    const auto header = finite(StrictJson::member(body, "headerHeight"));
    const auto blocked = StrictJson::boolean(StrictJson::member(body, "blocked"));
    const auto* rects = StrictJson::list(StrictJson::member(body, "rects"), maxChromeRects);
    if (!width || !height || !header || !blocked || !rects) return std::nullopt;
    // The ranges are written as a negated "inside" test, so a value that compares false with
    // everything would be refused too. Both ends are exclusive here: 0 and 100000 fail, 99999.5
    // passes. The header height below includes its ends, 28 and 160.
    if (!(*width > 0 && *width < 100000) || !(*height > 0 && *height < 100000)) return std::nullopt;
    if (!(*header >= 28 && *header <= 160)) return std::nullopt;
    geometry.width = *width;
    geometry.height = *height;
    geometry.headerHeight = *header;
    geometry.blocked = *blocked;
    geometry.rects.reserve(rects->size());
    for (const Json& entry : *rects) {
        if (!entry.is_array() || entry.size() != 4) return std::nullopt;
        double parts[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const auto value = finite(&entry[i]);
            if (!value) return std::nullopt;
            parts[i] = *value;
        }
        // A rectangle may start left of or above the origin and may have no area, but its size may
        // not be negative: [-20, 0, 120, 0] passes, while [0, 0, -1, 10] refuses the whole
        // message, including the rectangles already collected.
        if (!(std::fabs(parts[0]) < 1000000 && std::fabs(parts[1]) < 1000000)) return std::nullopt;
        if (!(parts[2] >= 0 && parts[2] < 1000000 && parts[3] >= 0 && parts[3] < 1000000)) return std::nullopt;
        geometry.rects.push_back(Rect{parts[0], parts[1], parts[2], parts[3]});
    }
    return geometry;
}

AccountAnswer accountAnswer(std::string_view text)
{
    // Filled in stages, and each early return hands back what is known so far. With status 200, a
    // null account gives accountPresent false, while an account with an empty id gives
    // accountPresent true and no account, so a caller can tell "nobody" from "unusable".
    AccountAnswer answer;
    const auto parsed = read(text);
    if (!parsed || !parsed->is_object() || !StrictJson::keysWithin(*parsed, {"status", "account"})) return answer;
    const auto status = StrictJson::exactInteger(StrictJson::member(*parsed, "status"), 0, 999);
    // Without a usable status the account is not examined, so accountPresent stays false even if
    // the answer named one.
    if (!status) return answer;
    answer.status = static_cast<int>(*status);
    const Json* account = StrictJson::member(*parsed, "account");
    if (!account || !account->is_object()) return answer;
    answer.accountPresent = true;
    if (!StrictJson::exactKeys(*account, {"id", "label"})) return answer;
    const Json* id = StrictJson::member(*account, "id");
    const Json* label = StrictJson::member(*account, "label");
    if (!id->is_string() || !label->is_string()) return answer;
    answer.account = ShellAccount::make(id->get_ref<const std::string&>(), label->get_ref<const std::string&>());
    return answer;
}

std::optional<CallAnswer> callAnswer(std::string_view text)
{
    const auto parsed = read(text);
    if (!parsed || !parsed->is_object() || !StrictJson::exactKeys(*parsed, {"status", "text"})) return std::nullopt;
    const auto status = StrictJson::exactInteger(StrictJson::member(*parsed, "status"), 0, 999);
    if (!status) return std::nullopt;
    CallAnswer answer{static_cast<int>(*status), std::nullopt};
    const Json* body = StrictJson::member(*parsed, "text");
    // A body of 32769 bytes, or one that is not text, loses only the text; the status is still
    // returned. The status value plays no part in this choice.
    if (body->is_string() && body->get_ref<const std::string&>().size() <= maxResponseBytes) {
        answer.text = body->get<std::string>();
    }
    return answer;
}

} // namespace ShellPageMessages

bool ShellMessageThrottle::admit(std::int64_t nowMs)
{
    // The first message always passes. After one accepted at 1000, one at 1250 is dropped and one
    // at 1251 passes. A time earlier than the last accepted one gives a negative difference and is
    // dropped as well, so nowMs should come from a clock that does not step back.
    if (last_ && nowMs - *last_ <= windowMs) return false;
    last_ = nowMs;
    return true;
}
