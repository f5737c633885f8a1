// What the web page posts to the desktop app and what the in-page calls and
// a second launch answer: every reader keeps its bounds whatever the bytes.

#include "FuzzSupport.h"

#include "desktop/shell/ShellLaunch.h"
#include "desktop/shell/ShellPageMessages.h"

#include <cmath>

// Runs the input through four independent readers: the page message, the account answer, the call
// answer and the hand-over message. A page body that parses goes on to the message classifiers,
// and whatever they accept must lie within the limits checked here. Refusing the input is a normal
// result, so bounds are checked only on what was accepted. Calls cast to void only have to return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto body = ShellPageMessages::read(text)) {
        if (const auto geometry = ShellPageMessages::chromeGeometry(*body)) {
            Fuzz::require(geometry->rects.size() <= ShellPageMessages::maxChromeRects, "at most 1024 rectangles");
            Fuzz::require(geometry->headerHeight >= 28 && geometry->headerHeight <= 160, "header height in range");
            for (const auto& rect : geometry->rects) {
                Fuzz::require(std::isfinite(rect.x) && rect.width >= 0 && rect.height >= 0, "rectangles are sound");
            }
        }
        (void)ShellPageMessages::isIdentityRefresh(*body);
        if (ShellPageMessages::isDocumentStart(*body)) Fuzz::require(body->is_string(), "a document start is text");
        if (const auto source = ShellPageMessages::sourceAddress(*body)) {
            Fuzz::require(!source->empty() && source->size() <= ShellPageMessages::maxSourceBytes, "source bounded");
        }
        if (ShellPageMessages::captureState(*body)) Fuzz::require(body->size() == 1, "a capture report has one key");
        (void)ShellPageMessages::acceptsConnectionHelp(*body, true, true, false, true, true, true);
    } else {
        // No body was read, so the geometry reader gets a default Json, which is null, and must
        // refuse it.
        Fuzz::require(!ShellPageMessages::chromeGeometry(StrictJson::Json()).has_value(), "null is no geometry");
    }
    const auto account = ShellPageMessages::accountAnswer(text);
    if (account.account) {
        Fuzz::require(!account.account->id.empty() && account.account->id.size() <= 128, "account id bounded");
        Fuzz::require(account.account->label.size() <= 512, "account label bounded");
    }
    // An answer can be read and still carry no text, so both are tested before the size.
    if (const auto call = ShellPageMessages::callAnswer(text); call && call->text) {
        Fuzz::require(call->text->size() <= ShellPageMessages::maxResponseBytes, "call body bounded");
    }
    if (const auto message = ShellHandOver::decode(text)) {
        Fuzz::require(message->urls.size() <= ShellHandOver::maxUrls, "hand-over bounded");
        // encode ends its result with one byte that decode is not given here, so that byte is cut
        // off before reading back.
        Fuzz::require(ShellHandOver::decode(ShellHandOver::encode(*message).substr(0, ShellHandOver::encode(*message).size() - 1))
                          == message,
                      "hand-over round trip");
    }
    return 0;
}
