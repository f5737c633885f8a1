#pragma once

// What the web page sends the desktop app, read without trusting it: a size
// cap before parsing, strict JSON, exact key sets, typed and range-checked
// values, and repeats within 0.25 seconds dropped. The frame and origin checks
// use what the engine says, never the message.

#include "common/StrictJson.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ShellAccount {
    std::string id;    // 1 to 128 UTF-8 bytes
    std::string label; // at most 512 UTF-8 bytes
    bool operator==(const ShellAccount&) const = default;
    // Absent when either text breaks its bound or holds a Cc or Cf character.
    static std::optional<ShellAccount> make(std::string_view id, std::string_view label);
};

namespace ShellPageMessages {

// The largest page message or in-page answer read at all (a geometry message
// of 1024 rectangles stays far below it).
inline constexpr std::size_t maxMessageBytes = 256 * 1024;
// The largest body the in-page web calls hand back.
inline constexpr std::size_t maxResponseBytes = 32768;

// Strict JSON of at most maxMessageBytes; absent otherwise.
std::optional<StrictJson::Json> read(std::string_view text);

// The connection-help request: accepted only from the root shell's own main
// frame on the home origin showing a home document, with exactly {"action": "open-help"}.
bool acceptsConnectionHelp(const StrictJson::Json& body, bool ownWebView, bool rootShell, bool consentWindow,
                           bool mainFrame, bool trustedOrigin, bool currentHomeDocument);
// The route-change report: the text "refresh".
bool isIdentityRefresh(const StrictJson::Json& body);
// The page's microphone report, exactly {"audio": Boolean}: whether tracks it
// obtained from the microphone are still live.
std::optional<bool> captureState(const StrictJson::Json& body);
// The app's own bridge announcing a new main-frame document: the text "start".
bool isDocumentStart(const StrictJson::Json& body);
// The app's own bridge naming where an action of the person in the main
// frame leads (a link they activated, a navigation the document started), or
// the page contract naming the window the main document opens: an address as
// text of 1 to maxSourceBytes UTF-8 bytes without control characters.
inline constexpr std::size_t maxSourceBytes = 8192;
std::optional<std::string> sourceAddress(const StrictJson::Json& body);

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};
struct ChromeGeometry {
    double width = 0, height = 0, headerHeight = 56;
    bool blocked = false;
    std::vector<Rect> rects;
    bool operator==(const ChromeGeometry&) const = default;
};
inline constexpr std::size_t maxChromeRects = 1024;
// All five keys required, no others; any broken rule refuses the whole message.
std::optional<ChromeGeometry> chromeGeometry(const StrictJson::Json& body);

// The account script's answer: {"status": integer or null, "account": {"id", "label"} or null}.
struct AccountAnswer {
    std::optional<int> status;
    std::optional<ShellAccount> account; // present only for a valid account
    bool accountPresent = false;         // the answer named an account at all
};
AccountAnswer accountAnswer(std::string_view text);

// The in-page web call's answer {"status": integer, "text": text}: the status,
// and the body for 2xx only when it is text of at most maxResponseBytes UTF-8 bytes.
struct CallAnswer {
    int status = 0;
    std::optional<std::string> text;
};
std::optional<CallAnswer> callAnswer(std::string_view text);

} // namespace ShellPageMessages

// Drops a message that arrives 0.25 seconds or less after the last accepted one;
// a dropped message does not move the window.
class ShellMessageThrottle final {
public:
    static constexpr std::int64_t windowMs = 250;
    bool admit(std::int64_t nowMs);

private:
    std::optional<std::int64_t> last_;
};
