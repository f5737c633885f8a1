/*
 * Checks the connection list from its text and paging functions up to the panel and the windows
 * that host it. A Harness supplies a real session whose reads are held in a queue, so a test
 * decides when a reading arrives and can inspect the state in between. The panel draws what the
 * session's snapshot holds, and clicks go back into the session. The panel tests also turn the
 * event loop by hand, since new widgets and measurements take effect there. Some of them save a
 * picture of the panel for a gallery.
 */
#include "receiver/connections/ReceiverConnectionListTexts.h"
#include "receiver/connections/views/ReceiverConnectionListPanel.h"
#include "receiver/connections/views/ReceiverConnectionListWindows.h"
#include "receiver/connections/views/ReceiverHostStatisticsView.h"
#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/ReceiverPageNavigation.h"
#include "ui-kit/ReceiverPagedText.h"
#include "ui-kit/UiKitTestSupport.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"
#include "receiver/wizard/ReceiverWizardSettings.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QTimerEvent>

#include <deque>
#include <filesystem>

using ReceiverConnectionWizard::ChatConnections;
using ReceiverConnectionWizard::HostStatistics;
using Host = ReceiverConnectionWizard::Host;
using Connection = ChatConnections::Connection;
using Session = ReceiverConnectionListSession;
namespace Texts = ReceiverConnectionListTexts;

namespace {

// Serves both as the time of the readings and as the session's clock, so a reading has age zero
// unless a test moves the panel's own clock.
constexpr std::int64_t t0 = 1'767'625'445'000;

// Makes a receiving chat whose texts derive from its id. The number of roles and the presence of
// an inbox are what the detail text and the copy button depend on.
Connection row(std::int64_t id, Host host = Host::claude, std::size_t roles = 1, bool inbox = true)
{
    Connection c;
    c.id = id;
    c.host = host;
    c.accountName = "모브라";
    c.title = "배포 도우미 " + std::to_string(id);
    c.receiving = true;
    // Just the first role takes requests; later ones have the flag off and so lead to the extra
    // line in the detail text.
    for (std::size_t i = 0; i < roles; ++i) {
        c.responsibilities.push_back({"#help-" + std::to_string(i), "배포", "배포 질문에 답합니다", i == 0});
    }
    if (inbox) c.inbox = ChatConnections::Inbox{"in-" + std::to_string(id), "#help", std::nullopt};
    return c;
}

ChatConnections record(std::vector<Connection> rows)
{
    ChatConnections value;
    value.available = true;
    value.observedAtMs = static_cast<double>(t0);
    value.connections = std::move(rows);
    return value;
}

// The ids run from 0 to count - 1 in list order, so a row's object name tells its position in the
// whole list.
std::vector<Connection> rows(int count)
{
    std::vector<Connection> all;
    for (int i = 0; i < count; ++i) all.push_back(row(i));
    return all;
}

// A session whose reads wait until the test answers them.
struct Harness {
    // Read through a callback each time the session asks, and also sent back with each reply, so
    // the two agree unless a test changes it in between.
    std::optional<std::string> scope = "gen-1";
    // Reads the session has asked for and not yet been answered, oldest first.
    std::deque<Session::Completion> pending;
    std::shared_ptr<Session> session;

    explicit Harness(std::optional<Host> host)
    {
        Session::Services services;
        services.now = [] { return t0; };
        services.environmentName = ReceiverConnectionWizard::environmentName;
        services.connectInboxPrompt = ReceiverConnectionWizard::connectInboxPrompt;
        services.dateFormat = {"ko_KR", "UTC"};
        // The callbacks capture this, so a Harness must stay at its address and outlive the calls
        // the session makes into it. The windows test keeps its harnesses behind unique_ptr for
        // that reason.
        session = Session::create(
            host, [this] { return scope; },
            [] { return std::optional<std::string>(ReceiverWizardSettings::developmentEndpoint()); },
            [this](Session::Completion done) { pending.push_back(std::move(done)); },
            [](const std::string&) { return true; }, std::move(services));
    }
    // Answers the oldest waiting read. An ASSERT in a helper returns from the helper alone, so a
    // missing read is reported as a failure while the calling test goes on.
    void reply(ChatConnections value, std::optional<HostStatistics> statistics = std::nullopt)
    {
        ASSERT_FALSE(pending.empty());
        // The completion leaves the queue before it is called, so a new read started by the answer
        // is added behind a consistent queue.
        auto done = std::move(pending.front());
        pending.pop_front();
        done(Session::Reply{std::move(value), scope, std::move(statistics)});
    }
    // Opening starts the first read, which the reply then answers; the order cannot be swapped,
    // because before open the queue is empty.
    void openWith(ChatConnections value, std::optional<HostStatistics> statistics = std::nullopt)
    {
        session->open();
        reply(std::move(value), std::move(statistics));
    }
};

// Builds and shows a panel at its fixed width. The screen height is passed as a value, so paging
// does not depend on the machine running the test, and no value stands for an unknown screen.
std::unique_ptr<ReceiverConnectionListPanel> panelOf(Harness& harness, std::optional<double> screen = 900)
{
    // The design tokens are set before the panel is constructed, so its first measurement already
    // uses them.
    UiKitTest::useTokens(UiKitTest::shippedTokens());
    auto panel = std::make_unique<ReceiverConnectionListPanel>(
        harness.session, [screen] { return screen; }, [] { return t0; });
    panel->resize(ReceiverConnectionListPanel::width, panel->heightForWidth(ReceiverConnectionListPanel::width));
    panel->show();
    QCoreApplication::processEvents();
    return panel;
}

// Saves a picture under the build folder's gallery. The widget is first brought to its natural
// height at the panel's width, and the events are processed so that the picture shows the new
// layout.
void keep(QWidget& widget, const std::string& name)
{
    widget.adjustSize();
    widget.resize(ReceiverConnectionListPanel::width, widget.sizeHint().height());
    QCoreApplication::processEvents();
    const auto directory = std::filesystem::path(MOVRA_BINARY_DIR) / "gallery/connections";
    std::filesystem::create_directories(directory);
    widget.grab().save(QString::fromStdString((directory / (name + ".png")).string()), "PNG");
}

// Widgets added to a shown panel appear once the event loop runs; a new
// measurement may redraw once more.
QString labelText(const QWidget& widget, const char* name)
{
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const auto* label = widget.findChild<QLabel*>(QString::fromLatin1(name));
    // A missing label and a hidden one both give an empty string, so a comparison with QString()
    // covers either case. isVisibleTo asks about the label relative to the widget, not about the
    // window on the screen.
    return label != nullptr && label->isVisibleTo(&widget) ? label->text() : QString();
}

} // namespace

TEST(ConnectionListPaging, RowsPerPageFollowTheVisibleScreenHeight)
{
    // Each row fewer takes 60 off the height needed: four rows from 632, three from 572, two from
    // 512. Heights are compared as fractions, so 631.9 already falls to three. The count stays
    // between one and four, and an unknown screen gets four.
    const struct {
        std::optional<double> height;
        std::int64_t rows;
    } cases[] = {
        {900, 4}, {1400, 4}, {632, 4}, {631.9, 3}, {600, 3}, {572, 3}, {571.9, 2},
        {512, 2}, {511, 1}, {452, 1}, {300, 1}, {std::nullopt, 4},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.height ? std::to_string(*test.height) : "no screen");
        EXPECT_EQ(Texts::rowsPerPage(test.height), test.rows);
    }
    // An empty list still has one page, and a partly filled page counts as a full one: five rows
    // at four a page make two.
    EXPECT_EQ(Texts::pages(0, 4), 1);
    EXPECT_EQ(Texts::pages(4, 4), 1);
    EXPECT_EQ(Texts::pages(5, 4), 2);
    EXPECT_EQ(Texts::pages(9, 3), 3);
    // An index outside the range is moved to the nearest page, so 3 of two pages shows index 1 and
    // -1 shows 0.
    EXPECT_EQ(Texts::shownPage(3, 2), 1);
    EXPECT_EQ(Texts::shownPage(-1, 2), 0);
    EXPECT_TRUE(Texts::pageRows({}, 0, 4).empty());
    // Page 3 does not exist for five rows, so the last page is used; it starts at row 4 and holds
    // that one row.
    const auto last = Texts::pageRows(rows(5), 3, 4);
    ASSERT_EQ(last.size(), 1U);
    EXPECT_EQ(last[0].id, 4);
    // The room for text is the screen less the other content and a further 32: 900 - 360 - 32 =
    // 508. An unknown screen gives the same result as 900. For 400 the sum is 8, which is raised
    // to the minimum of 80.
    EXPECT_EQ(Texts::largestTextHeight(900, 360), 508);
    EXPECT_EQ(Texts::largestTextHeight(std::nullopt, 360), 508);
    EXPECT_EQ(Texts::largestTextHeight(400, 360), 80);
}

TEST(ConnectionListTexts, DetailLinesFollowTheRolesAndTheTitle)
{
    Harness harness(Host::claude);
    auto none = row(1, Host::claude, 0, false);
    auto one = row(2, Host::claude, 1);
    // The title now equals the role's name, and the detail is expected without a separate role
    // line.
    one.title = "배포";
    auto two = row(3, Host::claude, 2);
    // An inbox with a label is shown as the label followed by the channel in brackets; without one
    // the channel stands alone.
    two.inbox->label = "도움";
    const std::string noneText = Texts::detailText(*harness.session, none, 0);
    EXPECT_TRUE(noneText.starts_with("공개 계정 · 모브라\n\n수신 상태 · "));
    EXPECT_TRUE(noneText.ends_with("\n\n채널과 역할 확인이 필요합니다."));
    // A chat without roles and inbox has no inbox line and ends with a request to check the
    // channels and roles.
    EXPECT_EQ(noneText.find("수신함 ·"), std::string::npos);
    EXPECT_EQ(Texts::channelSummary(none), "0개 채널");

    const std::string oneText = Texts::detailText(*harness.session, one, 0);
    EXPECT_NE(oneText.find("\n\n수신함 · #help\n\n"), std::string::npos);
    EXPECT_EQ(oneText.find("채널 · "), std::string::npos);
    EXPECT_EQ(oneText.find("역할 · "), std::string::npos);
    EXPECT_TRUE(oneText.ends_with("\n\n배포 질문에 답합니다"));
    EXPECT_EQ(Texts::channelSummary(one), "#help-0");

    // The page past the last role shows the last; that role takes no requests.
    const std::string twoText = Texts::detailText(*harness.session, two, 7);
    EXPECT_NE(twoText.find("수신함 · 도움 (#help)"), std::string::npos);
    EXPECT_NE(twoText.find("\n\n채널 · #help-1\n\n역할 · 배포\n\n배포 질문에 답합니다\n\n이 역할은 요청을 받지 않습니다."),
              std::string::npos);
    // One channel is named in the summary; for none or several the summary gives the count.
    EXPECT_EQ(Texts::channelSummary(two), "2개 채널");
    // With neither a title nor a role there is nothing to name the row by, so a fixed text stands
    // in.
    EXPECT_EQ(Texts::rowTitle(Connection{}), "역할 확인 필요");
}

TEST(ConnectionListPanel, AShortScreenPagesTheRowsAndAShrunkListShowsItsLastPage)
{
    Harness harness(Host::claude);
    harness.openWith(record(rows(5)));
    // A height of 600 allows three rows, so the five rows make two pages of three and two.
    auto panel = panelOf(harness, 600);
    ASSERT_EQ(panel->rowButtons().size(), 3U);
    EXPECT_EQ(panel->rowButtons()[0]->objectName(), QStringLiteral("movra-connection-row-0"));
    EXPECT_TRUE(panel->pageNavigation()->isVisibleTo(panel.get()));
    EXPECT_EQ(panel->pageNavigation()->count(), 2);
    keep(*panel, "list-page-1");

    panel->pageNavigation()->nextButton()->click();
    EXPECT_EQ(harness.session->snapshot().page, 1);
    // The buttons are asked for again after the page turn. The second page starts at id 3, which
    // shows that the object name carries the id and not the position on the page.
    ASSERT_EQ(panel->rowButtons().size(), 2U);
    EXPECT_EQ(panel->rowButtons()[0]->objectName(), QStringLiteral("movra-connection-row-3"));

    // The page index stays at 3 while the list holds only two pages.
    harness.session->setPage(3);
    // The navigation shows the last page there is, index 1, and the rows match it instead of being
    // empty.
    EXPECT_EQ(panel->pageNavigation()->page(), 1);
    EXPECT_EQ(panel->rowButtons().size(), 2U);
}

TEST(ConnectionListPanel, AnEmptyListHasOnePageAndNoNavigation)
{
    Harness harness(Host::codex);
    harness.openWith(record({}));
    auto panel = panelOf(harness);
    EXPECT_TRUE(panel->rowButtons().empty());
    EXPECT_FALSE(panel->pageNavigation()->isVisibleTo(panel.get()));
    EXPECT_EQ(labelText(*panel, "movra-connections-title"), QString());
    // A host list always has its statistics card, the default one without statistics.
    const auto* statistics = panel->findChild<ReceiverHostStatisticsView*>();
    ASSERT_NE(statistics, nullptr);
    // The reply carried no statistics, so the card exists but has no confirmed number.
    EXPECT_FALSE(statistics->statistics().confirmedTargets.has_value());
    keep(*panel, "list-empty");
}

TEST(ConnectionListPanel, StatusLineFollowsTheSession)
{
    // No host means the list over both hosts, which has no statistics card.
    Harness harness(std::nullopt);
    auto panel = panelOf(harness);
    EXPECT_EQ(panel->findChild<ReceiverHostStatisticsView*>(), nullptr);
    // Before the session is opened there is no reading, which the line reports as not verifiable
    // rather than as an empty list.
    EXPECT_EQ(labelText(*panel, "movra-connections-status"), QStringLiteral("연결된 채팅을 확인할 수 없습니다."));
    harness.session->open();
    EXPECT_EQ(labelText(*panel, "movra-connections-status"), QStringLiteral("연결된 채팅을 조회하고 있습니다."));
    // Refresh stays off while a read is waiting and comes back with the answer below.
    EXPECT_FALSE(panel->refreshButton()->isEnabled());
    auto value = record(rows(1));
    // Chats waiting for their connection are counted apart from the rows, and the status line
    // reports them even though one row is present.
    value.offlineClaude = 2;
    harness.reply(value);
    EXPECT_EQ(labelText(*panel, "movra-connections-status"), QStringLiteral("수신 연결 대기 · Claude 채팅 2개"));
    EXPECT_TRUE(panel->refreshButton()->isEnabled());
    keep(*panel, "list-all-offline");
}

TEST(ConnectionListPanel, ARowExpandsIntoItsDetailAndCopyButton)
{
    Harness harness(Host::claude);
    HostStatistics statistics;
    statistics.confirmedTargets = 2;
    // The two rows differ on purpose: the first has two roles and an inbox, the second one role
    // and no inbox.
    harness.openWith(record({row(0, Host::claude, 2), row(1, Host::claude, 1, false)}), statistics);
    auto panel = panelOf(harness);
    auto* first = qobject_cast<QAbstractButton*>(panel->rowButtons()[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ReceiverKitText::accessibleValue(first), QStringLiteral("접힘"));
    first->click();
    EXPECT_EQ(harness.session->snapshot().expandedID, 0);
    // The button is looked up again because a click may rebuild the rows, and the earlier pointer
    // must not be relied on afterwards.
    first = qobject_cast<QAbstractButton*>(panel->rowButtons()[0]);
    EXPECT_EQ(ReceiverKitText::accessibleValue(first), QStringLiteral("펼침"));
    EXPECT_EQ(labelText(*panel, "movra-connection-detail-text"),
              QString::fromStdString(Texts::detailText(*harness.session, harness.session->snapshot().connections[0], 0)));
    // The role navigation appears for the first row because it has two roles; turning it changes
    // the page in the session, not just in the widget.
    auto* roles = panel->findChild<ReceiverPageNavigation*>(QStringLiteral("movra-connection-roles"));
    ASSERT_NE(roles, nullptr);
    EXPECT_EQ(roles->accessibleName(), QStringLiteral("연결 채널 페이지"));
    roles->nextButton()->click();
    EXPECT_EQ(harness.session->snapshot().responsibilityPage, 1);
    auto* copy = panel->findChild<ReceiverAction*>(QStringLiteral("movra-connection-copy"));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_EQ(copy->toolTip(), QString::fromUtf8(Texts::copyHelp));
    keep(*panel, "list-expanded");

    // While the copy reads the list again, its button waits and refresh is off.
    copy->click();
    // The copy has started a new read that sits in the harness queue, so the waiting state holds
    // until the reply below.
    ASSERT_TRUE(harness.session->copying());
    copy = panel->findChild<ReceiverAction*>(QStringLiteral("movra-connection-copy"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text(), QStringLiteral("확인 중…"));
    EXPECT_FALSE(copy->isEnabled());
    EXPECT_FALSE(panel->refreshButton()->isEnabled());

    // A chat without an inbox says why it has no copy button.
    harness.reply(record({row(0, Host::claude, 2), row(1, Host::claude, 1, false)}));
    // Expanding the second row closes the first, so the copy button found earlier is gone and the
    // reason takes its place.
    harness.session->toggle(1);
    EXPECT_EQ(panel->findChild<ReceiverAction*>(QStringLiteral("movra-connection-copy")), nullptr);
    EXPECT_EQ(labelText(*panel, "movra-connection-no-inbox"),
              QStringLiteral("수신함 이름을 확인한 뒤 연결 문구를 복사할 수 있습니다."));
}

TEST(ConnectionListPanel, ADetailTallerThanTheScreenAllowsIsPaged)
{
    Harness harness(Host::claude);
    auto tall = row(0);
    // A long run without spaces followed by many words makes the text far taller than the screen
    // leaves room for.
    tall.responsibilities[0].description = std::string(400, 'x');
    for (int i = 0; i < 30; ++i) tall.responsibilities[0].description += " 줄바꿈이 많은 설명입니다";
    harness.openWith(record({tall}));
    auto panel = panelOf(harness, 500);
    harness.session->toggle(0);
    QCoreApplication::processEvents();
    // The paged view replaces the plain label; the two are not shown together.
    EXPECT_NE(panel->findChild<QWidget*>(QStringLiteral("movra-connection-detail-pages")), nullptr);
    EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("movra-connection-detail-text")), nullptr);
    // The extra 1 keeps a rounding difference in the measured height from passing as overflow.
    EXPECT_GT(panel->naturalTextHeight(), Texts::largestTextHeight(500, panel->nonTextHeight()) + 1);
}

TEST(ConnectionListPanel, TheClockRunsOnlyWhileShownAndItsTickKeepsThePersonsPlaceAndSelection)
{
    Harness harness(Host::claude);
    auto tall = row(0);
    tall.lastReplied = t0;
    // The description is rebuilt from repeated sentences, long enough to give the paged view the
    // two pages the test turns between.
    tall.responsibilities[0].description.clear();
    for (int i = 0; i < 60; ++i) tall.responsibilities[0].description += "여러 쪽에 걸치는 긴 설명입니다. ";
    harness.openWith(record({tall, row(1), row(2), row(3), row(4)}));
    harness.session->setPage(0);
    harness.session->toggle(0);

    UiKitTest::useTokens(UiKitTest::shippedTokens());
    std::int64_t clock = t0;
    // Built directly instead of with panelOf, because the test needs the state before the first
    // show and a panel clock it can move.
    ReceiverConnectionListPanel panel(harness.session, [] { return std::optional<double>(900); },
                                      [&clock] { return clock; });
    auto* timer = panel.findChild<QTimer*>(QStringLiteral("movra-connections-clock"));
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isActive()) << "a panel never shown wakes nobody";
    panel.resize(ReceiverConnectionListPanel::width, panel.heightForWidth(ReceiverConnectionListPanel::width));
    panel.show();
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 30'000);
    // The first measurement may redraw once more; only then is the page the person's.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();

    // The person turns the detail to its second page and selects some of it.
    QPointer<ReceiverPagedText> paged = panel.findChild<ReceiverPagedText*>(QStringLiteral("movra-connection-detail-pages"));
    ASSERT_NE(paged, nullptr);
    ASSERT_GE(paged->pages().size(), 2u);
    paged->navigation()->nextButton()->click();
    // Page one instead of page zero: a redraw that starts over would return to page zero and be
    // noticed.
    ASSERT_EQ(paged->page(), 1);
    paged->pageText()->setSelection(0, 3);
    ASSERT_TRUE(paged->pageText()->hasSelectedText());
    const auto* summary = panel.rowButtons()[0]->findChild<QLabel*>(QStringLiteral("movra-connection-summary"));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->text(), QStringLiteral("마지막 수신 방금"));
    // Turning the page and selecting text may leave events waiting. They are handled before the
    // tick, so a redraw found afterwards can be blamed on the tick.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    ASSERT_NE(paged, nullptr) << "the panel was still settling";

    // One tick of the real timer, five minutes on.
    clock = t0 + 5 * 60'000;
    // Sending the timer its own event makes it fire at once, without waiting for the 30 second
    // interval.
    QTimerEvent tick(timer->timerId());
    QCoreApplication::sendEvent(timer, &tick);
    QCoreApplication::processEvents();

    // The QPointer turns null when its widget is deleted, so it still being set shows that the
    // tick kept the detail view instead of building a new one.
    ASSERT_NE(paged, nullptr) << "the tick redrew the rows";
    EXPECT_EQ(paged->page(), 1);
    EXPECT_TRUE(paged->pageText()->hasSelectedText());
    EXPECT_EQ(harness.session->snapshot().expandedID, 0);
    EXPECT_EQ(panel.pageNavigation()->page(), 0);
    // The expected text comes from the session at the same moment, and it must differ from the
    // earlier wording, or the comparison would pass without an update.
    const auto later = QString::fromStdString(
        harness.session->lastReceiptDescription(harness.session->snapshot().connections[0], clock));
    EXPECT_NE(later, QStringLiteral("마지막 수신 방금"));
    // The label was fetched before the tick, so the new text shows that it was changed in place.
    // The accessible name has to follow as well, or a screen reader would announce the old time.
    EXPECT_EQ(summary->text(), later);
    EXPECT_TRUE(panel.rowButtons()[0]->accessibleName().endsWith(later));

    panel.hide();
    EXPECT_FALSE(timer->isActive());
    panel.show();
    EXPECT_TRUE(timer->isActive());
}

TEST(ConnectionListWindows, OneWindowPerKeyIsMadeOnceAndReused)
{
    UiKitTest::useTokens(UiKitTest::shippedTokens());
    std::map<std::string, std::unique_ptr<Harness>> harnesses;
    // Counts how often a session is asked for, which shows whether a key was accepted.
    int asked = 0;
    ReceiverConnectionListWindows windows(
        [&](std::optional<Host> host) {
            ++asked;
            const std::string key = host ? (*host == Host::codex ? "codex" : "claude") : "all";
            auto& harness = harnesses[key];
            // A harness is made once for a key and then kept, so a repeated request for the same
            // host gets the same session.
            if (!harness) harness = std::make_unique<Harness>(host);
            return harness->session;
        },
        [] { return std::optional<QSize>(QSize(1440, 900)); });

    // Unknown keys are refused, and the match is case-sensitive. The count of zero proves that
    // they are turned away before a session is asked for.
    EXPECT_FALSE(windows.show(QStringLiteral("gemini")));
    EXPECT_FALSE(windows.show(QStringLiteral("Codex")));
    EXPECT_EQ(asked, 0);

    ASSERT_TRUE(windows.show(QStringLiteral("codex")));
    // The test opens the session itself; the claude session, shown but not opened, is still not
    // presented further down.
    harnesses["codex"]->session->open();
    auto* codex = windows.window(QStringLiteral("codex"));
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ(codex->windowTitle(), QStringLiteral("Codex 연결된 채팅"));
    EXPECT_TRUE(codex->isVisible());
    EXPECT_EQ(codex->width(), 560);

    ASSERT_TRUE(windows.show(QStringLiteral("claude")));
    ASSERT_TRUE(windows.show(QStringLiteral("all")));
    EXPECT_EQ(windows.window(QStringLiteral("claude"))->windowTitle(), QStringLiteral("Claude Code 연결된 채팅"));
    EXPECT_EQ(windows.window(QStringLiteral("all"))->windowTitle(), QStringLiteral("연결된 채팅"));
    EXPECT_NE(windows.window(QStringLiteral("claude")), codex);

    // Closing keeps the window and closes only its session.
    ASSERT_TRUE(harnesses["codex"]->session->presented());
    // Closing hides the window and ends the presentation of its session, but the window object
    // remains, as the pointer is used again below.
    codex->close();
    EXPECT_FALSE(codex->isVisible());
    EXPECT_FALSE(harnesses["codex"]->session->presented());
    EXPECT_TRUE(harnesses["claude"]->session->presented() == false);

    // Showing a minimised window again must restore the same object, not leave it minimised or
    // make a second one.
    codex->showMinimized();
    ASSERT_TRUE(windows.show(QStringLiteral("codex")));
    EXPECT_EQ(windows.window(QStringLiteral("codex")), codex);
    EXPECT_TRUE(codex->isVisible());
    EXPECT_FALSE(codex->isMinimized());
    const auto* panel = qobject_cast<ReceiverConnectionListPanel*>(codex->hostedContent());
    ASSERT_NE(panel, nullptr);
    // The reused window still hosts a panel bound to the first codex session.
    EXPECT_EQ(panel->session(), harnesses["codex"]->session);
}
