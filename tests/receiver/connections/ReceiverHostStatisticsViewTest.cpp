/*
 * Lays a ReceiverHostStatisticsView out at a fixed width and checks its geometry, its label texts
 * and the texts given to assistive tools. Each test loads the shipped tokens, builds a view from a
 * HostStatistics and hands it to laidOut, which shows the view, saves a picture and returns the
 * frames of its marked parts by name. The frames then answer which cells exist and where they lie,
 * while texts and the object names answer what the labels say. The last test also feeds a second
 * value into a living view to see when its labels are replaced.
 */
#include "receiver/connections/views/ReceiverHostStatisticsView.h"
#include "ui-kit/KitCardStyle.h"
#include "ui-kit/UiKitTestSupport.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <filesystem>

using ReceiverConnectionWizard::HostStatistics;

namespace {

// Lays the card out at `width` and keeps its picture in the build tree.
// Frames by the part's identifier (the marker's name without "-bounds").
std::map<QString, QRect> laidOut(ReceiverHostStatisticsView& view, int width, const std::string& name)
{
    view.setPalette(KitCardAppearance::darkPalette());
    view.setAutoFillBackground(true);
    // heightForWidth may give zero or less, as a widget without a height-for-width layout answers
    // -1; the size hint then serves as the first height.
    view.resize(width, view.heightForWidth(width) > 0 ? view.heightForWidth(width) : view.sizeHint().height());
    view.show();
    QCoreApplication::processEvents();
    // The height is asked again after the first round of events, because showing and polishing can
    // change how the labels wrap. The frames returned below depend on this second layout.
    view.resize(width, view.heightForWidth(width));
    QCoreApplication::processEvents();
    const auto directory = std::filesystem::path(MOVRA_BINARY_DIR) / "gallery/connections";
    std::filesystem::create_directories(directory);
    view.grab().save(QString::fromStdString((directory / ("statistics-" + name + ".png")).string()), "PNG");
    std::map<QString, QRect> parts;
    // "-bounds" is 7 characters, so "movra-stat-messages-0-bounds" is filed under
    // "movra-stat-messages-0".
    for (const auto& [marker, frame] : KitBoundsMarker::frames(&view)) parts.emplace(marker.chopped(7), frame);
    return parts;
}

// The names come out sorted because the map is ordered by key: connections before messages, then
// by index. The expected lists in the tests are written in that order.
std::vector<QString> markers(const std::map<QString, QRect>& frames)
{
    std::vector<QString> names;
    for (const auto& [name, frame] : frames) {
        if (name.startsWith(QStringLiteral("movra-stat-"))) names.push_back(name);
    }
    return names;
}

// findChildren searches the whole tree and does not ask about visibility, so a text found here
// proves that the label exists, not that it can be seen.
std::vector<QString> texts(const QWidget& view)
{
    std::vector<QString> all;
    for (const auto* label : view.findChildren<QLabel*>()) all.push_back(label->text());
    return all;
}

} // namespace

TEST(HostStatisticsView, UnknownStatisticsShowFiveUnknownCountersAndNoCaption)
{
    UiKitTest::useTokens(UiKitTest::shippedTokens());
    ReceiverHostStatisticsView view{HostStatistics{}};
    const auto frames = laidOut(view, 512, "unknown");
    const std::vector<QString> expected{"movra-stat-connections-0", "movra-stat-connections-1", "movra-stat-messages-0",
                                        "movra-stat-messages-1", "movra-stat-messages-2"};
    EXPECT_EQ(markers(frames), expected);
    const auto shown = texts(view);
    // One unknown value for each counter: two connection cells and three message cells.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), QStringLiteral("미확인")), 5);
    // Two group titles, 연결 and 메시지, and the five cell labels between them.
    for (const char* label : {"연결", "구독", "원 채팅 경로", "메시지", "전달 접수", "읽기 대기", "원문 읽음"}) {
        EXPECT_NE(std::find(shown.begin(), shown.end(), QString::fromUtf8(label)), shown.end()) << label;
    }
    // Without a journal scope the caption label is not made at all, rather than being left empty.
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("movra-stat-journal")), nullptr);
    EXPECT_EQ(view.objectName(), QStringLiteral("movra-list-host-check"));
}

TEST(HostStatisticsView, ConfirmedTargetsReplaceTheConnectionCounters)
{
    UiKitTest::useTokens(UiKitTest::shippedTokens());
    // Zero is a confirmed count like any other: it must bring up the summary just as 3 does, and
    // only a missing count leaves the counters in place.
    for (const std::int64_t count : {0, 3}) {
        SCOPED_TRACE(count);
        HostStatistics statistics;
        statistics.confirmedTargets = count;
        statistics.accepted = "12";
        statistics.journalScope = "최근 24시간 기준";
        ReceiverHostStatisticsView view{statistics};
        const auto frames = laidOut(view, 512, "confirmed-" + std::to_string(count));
        EXPECT_EQ(markers(frames), (std::vector<QString>{"movra-stat-messages-0", "movra-stat-messages-1",
                                                         "movra-stat-messages-2"}));
        const auto* summary = view.findChild<QLabel*>(QStringLiteral("movra-stat-summary"));
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(summary->text(), QStringLiteral("채팅 %1개 모두 구독·원 채팅 경로 정상").arg(count));
        // The accessible name carries the group title in front, which the visible text leaves to
        // the title beside it.
        EXPECT_EQ(summary->accessibleName(), QStringLiteral("연결, 채팅 %1개 모두 구독·원 채팅 경로 정상").arg(count));
        const auto* journal = view.findChild<QLabel*>(QStringLiteral("movra-stat-journal"));
        ASSERT_NE(journal, nullptr);
        EXPECT_EQ(journal->text(), QStringLiteral("최근 24시간 기준"));
    }
}

TEST(HostStatisticsView, ColumnsKeepTheirMinimumWidthsAndWrapWhenNarrow)
{
    UiKitTest::useTokens(UiKitTest::shippedTokens());
    HostStatistics statistics;
    statistics.subscriptions = "2/2";
    statistics.routes = "2/2";
    ReceiverHostStatisticsView view{statistics};

    // The connected-chats card's width: every cell on one row per group.
    auto wide = laidOut(view, 512, "wide");
    const auto connections0 = wide.at("movra-stat-connections-0");
    const auto connections1 = wide.at("movra-stat-connections-1");
    EXPECT_EQ(connections0.top(), connections1.top());
    // At 512 the cells have 512 - 68 on the left - 12 on the right = 432 to share. Two connection
    // columns need 292 and three message columns 282 before spacing, so both groups fit on one
    // row.
    EXPECT_GE(connections0.width(), 146);
    for (int i = 0; i < 3; ++i) {
        const auto frame = wide.at(QStringLiteral("movra-stat-messages-%1").arg(i));
        EXPECT_GE(frame.width(), 94);
        EXPECT_EQ(frame.top(), wide.at("movra-stat-messages-0").top());
    }
    // The cells start after the 44-point title and 12 points of spacing.
    EXPECT_EQ(connections0.left(), 12 + 44 + 12);

    // Narrow: two message columns of at least 94, the third cell on a row of its own;
    // the two connection cells no longer fit side by side.
    auto narrow = laidOut(view, 290, "narrow");
    // At 290 only 290 - 68 - 12 = 210 is left for the cells. Two connection columns would need 292
    // and three message columns 282, but two message columns need 188 and still fit.
    EXPECT_GT(narrow.at("movra-stat-connections-1").top(), narrow.at("movra-stat-connections-0").top());
    EXPECT_EQ(narrow.at("movra-stat-messages-1").top(), narrow.at("movra-stat-messages-0").top());
    EXPECT_GE(narrow.at("movra-stat-messages-0").width(), 94);
    EXPECT_GT(narrow.at("movra-stat-messages-2").top(), narrow.at("movra-stat-messages-0").top());
}

TEST(HostStatisticsView, ALongValueWrapsInsideItsColumn)
{
    UiKitTest::useTokens(UiKitTest::shippedTokens());
    HostStatistics statistics;
    statistics.pendingRead = "읽기 대기 중인 메시지가 아주 많아서 한 줄에 다 들어가지 않습니다";
    ReceiverHostStatisticsView shortView{HostStatistics{}};
    ReceiverHostStatisticsView longView{statistics};
    const auto shortFrames = laidOut(shortView, 512, "short-value");
    const auto longFrames = laidOut(longView, 512, "long-value");
    const auto cell = longFrames.at("movra-stat-messages-1");
    // The margin of 10 asks for a real extra line of text, not a small difference in rounding.
    EXPECT_GT(cell.height(), shortFrames.at("movra-stat-messages-1").height() + 10);
    // QRect::right() is left + width - 1, so a cell that ends exactly at the 12-point padding has
    // right 499 and passes against 500.
    EXPECT_LE(cell.right(), longView.width() - 12);
    const auto shown = texts(longView);
    EXPECT_NE(std::find(shown.begin(), shown.end(), QString::fromStdString(statistics.pendingRead)), shown.end());
    // The cell tells assistive tools its group, label and value in one text.
    bool found = false;
    for (const auto* child : longView.findChildren<QWidget*>()) {
        if (child->accessibleName() == QStringLiteral("메시지, 읽기 대기, ") + QString::fromStdString(statistics.pendingRead)) found = true;
    }
    EXPECT_TRUE(found);
}

TEST(HostStatisticsView, ANewValueRebuildsTheCardAndTheSameValueKeepsIt)
{
    UiKitTest::useTokens(UiKitTest::shippedTokens());
    ReceiverHostStatisticsView view{HostStatistics{}};
    laidOut(view, 512, "rebuild-before");
    // This pointer is only compared, never followed. If setStatistics rebuilt the card for an
    // equal value, the first label would be a different object.
    const auto* before = view.findChildren<QLabel*>().front();
    view.setStatistics(HostStatistics{});
    EXPECT_EQ(view.findChildren<QLabel*>().front(), before);
    HostStatistics confirmed;
    confirmed.confirmedTargets = 1;
    view.setStatistics(confirmed);
    const auto frames = laidOut(view, 512, "rebuild-after");
    // The three remaining markers show the rebuild. Comparing addresses would prove nothing here,
    // since a new label may be allocated where a deleted one was.
    EXPECT_EQ(markers(frames).size(), 3U);
}
