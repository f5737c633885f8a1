/*
 * Works out the tray row for a pending desktop-app update. title() first checks that this context
 * can have a row at all, then answers from its cache or gathers the desktop app's build and the
 * offer bytes from the state root, and lets DesktopUpdateOffer decode and word them. The result
 * and the time of the check are stored together.
 */
#include "receiver/core/ReceiverDesktopUpdate.h"

#include "handshakes/DesktopUpdateOffer.h"
#include "platform/Bundle.h"
#include "receiver/core/ReceiverBundle.h"

#include <charconv>

std::optional<std::string> ReceiverDesktopUpdate::title(std::int64_t nowMs)
{
    using Environment = ReceiverHostPresentation::Environment;
    if (!context_.integrated || context_.preview || context_.review || context_.environment == Environment::unknown)
        return std::nullopt;
    // A clock set back reads again at once.
    if (checkedMs_ && *checkedMs_ <= nowMs && nowMs - *checkedMs_ < cacheMs) return title_;
    // Having no title is cached like a title: after a read at 10000, a call at 14999 gets the
    // stored answer and one at 15000 comes here again.
    const auto build = desktopBuild();
    const auto root = stateRoot();
    const auto bytes = root ? DesktopUpdateOffer::read(*root) : std::nullopt;
    const auto offer = DesktopUpdateOffer::decode(bytes, build);
    title_ = DesktopUpdateOffer::title(offer, build.value_or(0));
    checkedMs_ = nowMs;
    return title_;
}

std::optional<std::string> ReceiverDesktopUpdate::stateRoot() const
{
    using Environment = ReceiverHostPresentation::Environment;
    if (context_.home.empty()) return std::nullopt;
    if (context_.environment == Environment::production) return context_.home + "/Library/Application Support/Movra Receiver PROD";
    if (context_.environment == Environment::dev) return context_.home + "/Library/Application Support/Movra Desktop Receiver";
    return std::nullopt;
}

std::optional<std::uint64_t> ReceiverDesktopUpdate::desktopBuild() const
{
    if (context_.receiverBundle.empty()) return std::nullopt;
    const auto outer = Bundle::open(ReceiverBundle::parentPath(context_.receiverBundle, 3));
    if (!outer) return std::nullopt;
    const auto text = outer->text("CFBundleVersion");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t build = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, build);
    // The whole text must be digits: "120.1" stops at the dot and gives none, as does a number too
    // large for 64 bits.
    if (error != std::errc() || stop != end) return std::nullopt;
    return build;
}
