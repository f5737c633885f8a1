// The app's desktop entry and mimeapps.list as found on disk: any of the
// user's programs may have written either.

#include "FuzzSupport.h"

#include "platform/XdgApplications.h"

// Reads the same input first as a desktop entry and then as a mimeapps.list, for one fixed app. An
// entry judged current must carry the app's marker. When the list is changed, the app must come
// first for its scheme, and applying the change again must alter nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = Fuzz::text(data, size);
    static const auto app = *XdgApplications::make("com.movra.web-desktop.dev", "Movra Desktop",
                                                   "/opt/Movra Desktop.app/Contents/MacOS/MovraDesktop", {"movra-dev"},
                                                   "Movra Desktop");
    const auto state = XdgApplications::inspect(text, app);
    if (state == XdgApplications::EntryState::current) {
        Fuzz::require(text.find("X-Movra-Application") != std::string_view::npos, "only a marked entry is ours");
    }
    const std::string id = XdgApplications::fileName(app);
    const auto types = XdgApplications::mimeTypes(app);
    const auto updated = XdgApplications::makeDefault(text, id, types);
    // The outer result tells whether the list could be handled, the inner one whether it needed
    // changing.
    if (updated && *updated) {
        Fuzz::require((*updated)->find("x-scheme-handler/movra-dev=" + id + ";") != std::string::npos, "ours is named first");
        // Adding the app can push the text past the size limit, so the second run is held to its
        // promise only within it.
        if ((*updated)->size() <= XdgApplications::maxMimeAppsBytes) {
            const auto again = XdgApplications::makeDefault(**updated, id, types);
            Fuzz::require(again.has_value() && !again->has_value(), "a second run changes nothing");
        }
    }
    return 0;
}
