#pragma once

// The wizard panel's layout decisions, apart from any toolkit: how tall the body
// may be, when the natural layout gives way to pages, which controls go to the
// footer, the texts the sections derive from the record, and the panel's own
// view state with its measuring rules.

#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/wizard/ReceiverConnectionWizardPanel.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverWizardPanelLayout {

using ReceiverConnectionWizard::Control;
using ReceiverConnectionWizard::Panel;
using Connection = ReceiverConnectionWizard::ChatConnections::Connection;
using Responsibility = ReceiverConnectionWizard::ChatConnections::Responsibility;

inline constexpr double cardWidth = 560;
inline constexpr double horizontalPadding = 24;
inline constexpr double bodyWidth = cardWidth - 2 * horizontalPadding;
// What the chrome is taken to be before it is first measured.
inline constexpr double initialChromeHeight = 190;
// Stands in for the visible height less the margin when there is no screen.
inline constexpr double screenlessHeight = 868;
inline constexpr double minimumBodyLimit = 100;
inline constexpr double screenMargin = 32;

// The tallest the body area may be: the visible height less the margin and the
// chrome, at least minimumBodyLimit.
double bodyLimit(std::optional<double> visibleHeight, double chromeHeight);

// The natural layout holds while the natural body is at most one point taller than the limit.
bool fitsNaturally(double naturalBodyHeight, double bodyLimit);
// A chat's full profile holds while it leaves 120 points of the limit free.
bool fitsFullProfile(double profileHeight, double bodyLimit);

// Heights offered to the paged texts of the overflow layout.
double readingGuideHeight(double bodyLimit);
// The room of a page of the fallback pages (guide text or controls) under the
// row that switches between them and also turns their pages.
double fallbackPageRoom(double bodyLimit, double switchRowHeight);
double profileFallbackHeight(double bodyLimit);

// At the verify step, the host-connection and copy-prompt controls, in order; none elsewhere.
std::vector<Control> footerActions(const Panel& panel);
// The controls of `actions` drawn in the body: all but the Mac cancel and those of the footer.
std::vector<Control> bodyActions(const Panel& panel);

struct Footer {
    // When set, the only button of the footer.
    std::optional<Control> cancel;
    bool backEnabled = true;
    std::vector<Control> actions;
    std::optional<Control> recopy;
    std::optional<Control> primary;
    // The primary button keeps its ideal width beside footer actions and may shrink otherwise.
    bool primaryKeepsIdealWidth = false;
};
Footer footer(const Panel& panel);

// "n / m · title", or "문제 해결" while troubleshooting.
std::string stepLabel(const Panel& panel);
// The screen's one instruction line: the notice when there is one (the result of
// the last copy, a failure), otherwise the record's own instruction.
std::string instruction(const Panel& panel);
// The instruction followed, when present, by a space and the connection status.
std::string statusLine(const Panel& panel);
std::string_view statusMarker(const Panel& panel);
// The instruction, the connection status and the summary rows, an empty line between them.
std::string guideDocument(const Panel& panel);

// Cuts a column of parts of the given heights, `spacing` apart, into pages of at
// most `room` (one point of slack, as for the natural layout); a part taller
// than the room gets a page of its own. Each entry is the index of a page's first part.
std::vector<std::size_t> columnPages(const std::vector<double>& heights, double spacing, double room);

enum class Overflow { readingGuide, connectedPages, fallbackPages };
// The step has something to press in the body: a command, choices or body actions.
bool hasBodyControls(const Panel& panel);
// The reading guide when open; else the chat pages, unless the person asked for
// the step's controls and there are some; else the fallback pages.
Overflow overflowContents(bool readingGuide, bool showFallbackActions, const Panel& panel);

// One page per role of each chat, a chat without roles giving one page of its own.
std::vector<Connection> connectionPages(const std::vector<Connection>& connections);

// Texts of a chat's profile.
std::string profileTitle(const Connection& connection);
std::string profileAccountName(const Connection& connection);
std::string_view receivingText(const Connection& connection);
std::string responsibilityHeading(const Responsibility& responsibility);
std::string_view responsibilityNote(const Responsibility& responsibility);
inline constexpr std::string_view noResponsibilities = "채널과 역할 확인이 필요합니다.";
std::string_view selectorTitle(bool selected);
std::string_view selectionValue(bool selected);
// The paged form of a profile that is too tall for its page.
std::string profileFallbackText(const Connection& connection);

// The panel's own state. It survives rebuilds from new records; only its own
// controls, a change of step and the page clamp move it.
struct ViewState {
    bool readingGuide = false;
    int connectionPage = 0;
    bool showFallbackActions = false;
    // The page of the step's controls in the paged layout, when they need more than one.
    int actionsPage = 0;
    double naturalBodyHeight = 0;
    double profileHeight = 0;
    double chromeHeight = initialChromeHeight;

    // Closes the reading guide and returns to the first chat page and the first page of
    // controls; the fallback choice stays.
    void stepChanged();
    // Keeps the chat page within `pages` (0 when there are none).
    void pagesChanged(std::size_t pages);
    // Each returns whether the measure was adopted: it moved by more than half a point.
    // The chrome is the card less the body, rounded up; a body of 0 or less says nothing.
    bool adoptChrome(double cardHeight, double bodyHeight);
    bool adoptNaturalBody(double height);
    bool adoptProfile(double height);
};

// Which earlier item each item of `next` takes over: items are matched by key
// in order of occurrence, so two items sharing a key keep their places. Absent
// means a new item.
template <typename Key>
std::vector<std::optional<std::size_t>> reuse(const std::vector<Key>& previous, const std::vector<Key>& next)
{
    std::vector<bool> taken(previous.size(), false);
    std::vector<std::optional<std::size_t>> result;
    result.reserve(next.size());
    for (const Key& key : next) {
        std::optional<std::size_t> match;
        for (std::size_t i = 0; i < previous.size(); ++i) {
            if (!taken[i] && previous[i] == key) {
                match = i;
                taken[i] = true;
                break;
            }
        }
        result.push_back(match);
    }
    return result;
}

} // namespace ReceiverWizardPanelLayout
