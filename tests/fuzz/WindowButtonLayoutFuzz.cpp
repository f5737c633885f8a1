// The desktop's window-button layout as the kit reads it: kwinrc and GTK's
// settings.ini, and the layout strings in them or in GNOME's setting, all of
// which any of the person's programs may write.

#include "FuzzSupport.h"

#include "ui-kit/KitWindowButtonLayout.h"

#include <algorithm>

namespace {

using namespace KitWindowButtonLayout;

// Close once, minimise at most once, both sides together.
void requireSound(const Layout& layout, bool closeRequired)
{
    std::vector<Button> all = layout.left;
    all.insert(all.end(), layout.right.begin(), layout.right.end());
    Fuzz::require(all.size() <= 2, "at most the two buttons");
    Fuzz::require(std::ranges::count(all, Button::minimize) <= 1, "minimise at most once");
    const auto closes = std::ranges::count(all, Button::close);
    Fuzz::require(closes <= 1, "close at most once");
    if (closeRequired) Fuzz::require(closes == 1, "close always there");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = Fuzz::text(data, size);
    if (const auto layout = gtk(text)) requireSound(*layout, false);
    const auto half = text.size() / 2;
    if (const auto layout = kde(text.substr(0, half), text.substr(half))) requireSound(*layout, false);
    for (const auto& [group, key] : {std::pair{"org.kde.kdecoration2", "ButtonsOnLeft"}, std::pair{"Settings", "gtk-decoration-layout"}}) {
        if (const auto value = settingsValue(text, group, key)) {
            Fuzz::require(value->size() <= text.size(), "a value is part of its file");
            Fuzz::require(value->find('\n') == std::string::npos, "a value is one line");
        }
    }
    for (const char* desktop : {"KDE", "GNOME", "XFCE"}) {
        Session session{desktop, std::string(text), std::string(text), std::string(text)};
        requireSound(forSession(session), true);
    }
    return 0;
}
