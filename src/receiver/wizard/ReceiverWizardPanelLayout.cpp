/*
 * Holds the arithmetic and the choices behind the wizard panel's layout, free of widgets. Measured
 * heights enter through ViewState's adopt methods, and bodyLimit turns the chrome height into the
 * room against which the fits functions and the page cutting compare. The controls of a Panel are
 * divided between footer and bodyActions, which must agree so that none is drawn twice. When the
 * natural layout does not fit, overflowContents picks what is paged, and connectionPages and
 * columnPages cut it into pages.
 */
#include "receiver/wizard/ReceiverWizardPanelLayout.h"

#include "ui-kit/KitCardFit.h"

#include <algorithm>
#include <cmath>

namespace ReceiverWizardPanelLayout {

using ReceiverConnectionWizard::Action;
using ReceiverConnectionWizard::Step;

namespace {

bool isFooterAction(const Control& control)
{
    return control.action.kind() == Action::Case::hostConnections || control.action.kind() == Action::Case::copyPrompt;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string result;
    for (const auto& part : parts) {
        if (!result.empty()) result += "\n\n";
        result += part;
    }
    return result;
}

} // namespace

// With a visible height of 900 and a chrome of 190 the limit is 900 - 32 - 190 = 678. Without a
// screen it is 868 - 190 = 678, because screenlessHeight already excludes the margin. A visible
// height of 300 would leave 78, so the minimum of 100 applies.
double bodyLimit(std::optional<double> visibleHeight, double chromeHeight)
{
    double room = visibleHeight ? *visibleHeight - screenMargin : screenlessHeight;
    return std::max(room - chromeHeight, minimumBodyLimit);
}

bool fitsNaturally(double naturalBodyHeight, double limit)
{
    // At a limit of 678 a body of 679 still fits. Written as a negation, so a NaN height counts as
    // fitting.
    return !(naturalBodyHeight > limit + 1);
}

bool fitsFullProfile(double profileHeight, double limit)
{
    // At a limit of 678 the full profile may be up to 558 tall.
    return !(profileHeight > limit - 120);
}

double readingGuideHeight(double limit)
{
    return limit;
}

double fallbackPageRoom(double limit, double switchRowHeight)
{
    return limit - switchRowHeight - 8;
}

double profileFallbackHeight(double limit)
{
    return limit - 164;
}

std::vector<Control> footerActions(const Panel& panel)
{
    std::vector<Control> result;
    // At other steps a copyPrompt control in `actions` is not lost: bodyActions then finds an
    // empty footer list and keeps it in the body.
    if (panel.step != Step::verify) return result;
    std::copy_if(panel.actions.begin(), panel.actions.end(), std::back_inserter(result), isFooterAction);
    return result;
}

std::vector<Control> bodyActions(const Panel& panel)
{
    auto footer = footerActions(panel);
    std::vector<Control> result;
    for (const Control& control : panel.actions) {
        // footer() looks for this control in `actions` by itself, so keeping it here would draw it
        // twice.
        if (control.action.kind() == Action::Case::cancelMac) continue;
        // Compared by id, so a body control that shares its id with a footer control is left out
        // too.
        bool inFooter = std::any_of(footer.begin(), footer.end(), [&](const Control& f) { return f.id() == control.id(); });
        if (!inFooter) result.push_back(control);
    }
    return result;
}

Footer footer(const Panel& panel)
{
    Footer result;
    auto cancel = std::find_if(panel.actions.begin(), panel.actions.end(),
                               [](const Control& c) { return c.action.kind() == Action::Case::cancelMac; });
    // The early return leaves the other fields at their defaults, so back, recopy and primary are
    // not taken from the panel while a cancel is offered.
    if (cancel != panel.actions.end()) {
        result.cancel = *cancel;
        return result;
    }
    result.backEnabled = panel.backEnabled;
    result.actions = footerActions(panel);
    result.recopy = panel.recopy;
    result.primary = panel.primary;
    result.primaryKeepsIdealWidth = !result.actions.empty();
    return result;
}

std::string stepLabel(const Panel& panel)
{
    if (panel.troubleshooting) return "문제 해결";
    auto found = std::find(panel.flow.begin(), panel.flow.end(), panel.step);
    // A step missing from the flow is counted as the first. The third step of a flow of five gives
    // "3 / 5".
    std::size_t position = found == panel.flow.end() ? 1 : static_cast<std::size_t>(found - panel.flow.begin()) + 1;
    std::string title = panel.stepLabel ? *panel.stepLabel : std::string(ReceiverConnectionWizard::title(panel.step));
    return std::to_string(position) + " / " + std::to_string(panel.flow.size()) + " · " + title;
}

std::string instruction(const Panel& panel)
{
    return panel.notice ? *panel.notice : panel.instruction();
}

std::string statusLine(const Panel& panel)
{
    std::string line = instruction(panel);
    if (panel.connectionStatus) line += " " + *panel.connectionStatus;
    return line;
}

std::string_view statusMarker(const Panel& panel)
{
    // Tests the same notice as instruction(), so the marker matches the text that is shown.
    return panel.notice ? "movra-wizard-critical-notice-bounds" : "movra-wizard-critical-status-bounds";
}

std::string guideDocument(const Panel& panel)
{
    std::vector<std::string> parts{instruction(panel)};
    if (panel.connectionStatus) parts.push_back(*panel.connectionStatus);
    for (const auto& [label, value] : panel.summaryRows) parts.push_back(label + ": " + value);
    return joined(parts);
}

// Heights 40, 50 and 30 with spacing 10 and room 100: the second part ends at 40 + 10 + 50 = 100
// and stays, the third would end at 140 and opens a page, giving {0, 2}. No heights give no pages.
std::vector<std::size_t> columnPages(const std::vector<double>& heights, double spacing, double room)
{
    std::vector<std::size_t> starts;
    double used = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        double next = used + spacing + heights[i];
        // The first part opens a page unconditionally. Spacing is charged only between parts of
        // the same page, so `used` restarts at the bare height of the part that opens one.
        if (starts.empty() || next > room + 1) {
            starts.push_back(i);
            used = heights[i];
        } else {
            used = next;
        }
    }
    return starts;
}

bool hasBodyControls(const Panel& panel)
{
    return panel.command || !panel.choices.empty() || !bodyActions(panel).empty();
}

Overflow overflowContents(bool readingGuide, bool showFallbackActions, const Panel& panel)
{
    if (readingGuide) return Overflow::readingGuide;
    // The chat pages have no room for the step's controls: they wait behind the
    // fallback pages' switch, which leads back to the chats.
    if (!panel.connections.empty() && !(showFallbackActions && hasBodyControls(panel))) return Overflow::connectedPages;
    return Overflow::fallbackPages;
}

// A chat with two roles followed by one without gives three pages. Pages of the same chat share
// its id, so the id alone does not tell them apart.
std::vector<Connection> connectionPages(const std::vector<Connection>& connections)
{
    std::vector<Connection> pages;
    for (const Connection& connection : connections) {
        if (connection.responsibilities.empty()) {
            pages.push_back(connection);
            continue;
        }
        for (const Responsibility& responsibility : connection.responsibilities) {
            // Copied field by field to leave out the other roles. A field added to Connection must
            // be added here too, or it is missing from the pages of chats with roles.
            Connection page;
            page.id = connection.id;
            page.host = connection.host;
            page.accountName = connection.accountName;
            page.title = connection.title;
            page.receiving = connection.receiving;
            page.responsibilities = {responsibility};
            pages.push_back(std::move(page));
        }
    }
    return pages;
}

std::string profileTitle(const Connection& connection)
{
    return connection.title.value_or("역할 확인 필요");
}

std::string profileAccountName(const Connection& connection)
{
    return connection.accountName.value_or("공개 이름 확인 필요");
}

std::string_view receivingText(const Connection& connection)
{
    return connection.receiving ? "메시지 수신 가능" : "연결 확인 필요";
}

std::string responsibilityHeading(const Responsibility& responsibility)
{
    return responsibility.channelName + " · " + responsibility.role;
}

std::string_view responsibilityNote(const Responsibility& responsibility)
{
    return responsibility.acceptsRequests ? "공개 이름 확인 후 호출 안내를 복사할 수 있습니다."
                                          : "요청을 받지 않는 역할입니다.";
}

std::string_view selectorTitle(bool selected)
{
    return selected ? "공유할 호출 안내로 선택됨" : "이 역할의 호출 안내 선택";
}

std::string_view selectionValue(bool selected)
{
    return selected ? "선택됨" : "선택 안 됨";
}

std::string profileFallbackText(const Connection& connection)
{
    std::vector<std::string> parts{profileTitle(connection), profileAccountName(connection),
                                   std::string(ReceiverConnectionWizard::title(connection.host)),
                                   std::string(receivingText(connection))};
    for (const Responsibility& responsibility : connection.responsibilities) {
        parts.push_back(responsibilityHeading(responsibility) + "\n" + responsibility.description);
    }
    return joined(parts);
}

void ViewState::stepChanged()
{
    readingGuide = false;
    connectionPage = 0;
    actionsPage = 0;
}

void ViewState::pagesChanged(std::size_t pages)
{
    // The cap keeps the conversion to int in range. With no pages `last` is -1 and the outer max
    // brings the page back to 0; with three pages, page 5 becomes 2.
    int last = static_cast<int>(std::min<std::size_t>(pages, 1u << 30)) - 1;
    connectionPage = std::max(0, std::min(connectionPage, last));
}

// The negated comparison also turns away a NaN body. A card of 700.2 with a body of 510 gives
// 190.2, stored as 191. A refused measure leaves the earlier chrome in force.
bool ViewState::adoptChrome(double cardHeight, double bodyHeight)
{
    if (!(bodyHeight > 0) || !std::isfinite(cardHeight) || !std::isfinite(bodyHeight)) return false;
    double chrome = std::ceil(cardHeight - bodyHeight);
    if (!KitCardFit::changed(chrome, chromeHeight)) return false;
    chromeHeight = chrome;
    return true;
}

bool ViewState::adoptNaturalBody(double height)
{
    // Unlike the body in adoptChrome, a height of 0 is accepted here; only NaN and infinity are
    // refused.
    if (!std::isfinite(height) || !KitCardFit::changed(height, naturalBodyHeight)) return false;
    naturalBodyHeight = height;
    return true;
}

bool ViewState::adoptProfile(double height)
{
    if (!std::isfinite(height) || !KitCardFit::changed(height, profileHeight)) return false;
    profileHeight = height;
    return true;
}

} // namespace ReceiverWizardPanelLayout
