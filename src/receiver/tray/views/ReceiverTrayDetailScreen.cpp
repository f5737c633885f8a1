// The tray panel's detail screen of one AI host: header, status card,
// attention block, guide, stale-plugin, ended and legacy rows, action notes,
// the reconnect block and the button to the host's chat list. The widgets are
// made once and follow the panel's values on every rebuild.

#include "receiver/tray/views/ReceiverTrayPanel.h"

#include "receiver/tray/views/ReceiverTrayControls.h"
#include "receiver/tray/views/ReceiverTrayDetailScreen.h"
#include "receiver/tray/views/ReceiverTrayPanelParts.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/KitTextMeasure.h"
#include "ui-kit/KitCardStyle.h"

#include <QBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

using ReceiverKitText::utf8;
using Weight = ReceiverDesign::Weight;
using Kind = ReceiverTrayAction::Kind;

namespace {

QFont small(double size, Weight weight = Weight::regular) { return ReceiverDesign::font("small", size, weight); }
QFont caption() { return ReceiverDesign::font("caption", 12); }

// Attaches a bounds mark under a placeholder identifier. The host is not known when the screen is
// built, so the update methods put the final identifier in with setIdentifier once it is.
KitBoundsMarkerView* mark(QWidget* part)
{
    return KitBoundsMarker::attach(part, QStringLiteral("-bounds"));
}

// A host's notice row: a notice of up to two lines and, beside it, the one
// button that acts on it.
struct NoticeRow {
    QWidget* row = nullptr;
    ReceiverTrayLine* text = nullptr;
    ReceiverTrayActionButton* button = nullptr;
};

struct NoticeButton {
    QString title;
    std::function<void()> press;
    QString identifier;
    QString toolTip;
    QString bounds; // the row's bounds mark
};

// Appends a row with a stretching text line and a button to `stack` and returns its widgets. The
// text starts empty and is filled by updateDetailNotices. The button is fixed at the size of its
// first title, which suits both rows made here because their titles do not change afterwards.
NoticeRow addNoticeRow(QVBoxLayout* stack, QWidget* parent, NoticeButton button)
{
    NoticeRow notice;
    notice.row = new QWidget(parent);
    auto* row = ReceiverTrayParts::rowLayout(notice.row, 6);
    notice.text = new ReceiverTrayLine(small(13), 2, notice.row);
    // Only the closure is moved out of `button`; its title, identifier, tooltip and bounds stay
    // readable for the lines around this one.
    notice.button = new ReceiverTrayActionButton(button.title, std::move(button.press), notice.row);
    notice.button->setFixedSize(notice.button->sizeHint());
    notice.button->setObjectName(button.identifier);
    notice.button->setToolTip(button.toolTip);
    row->addWidget(notice.text, 1);
    row->addSpacing(6);
    row->addWidget(notice.button);
    KitBoundsMarker::attach(notice.row, button.bounds);
    stack->addWidget(notice.row);
    return notice;
}

// Brings a button that is reused for different hosts or states up to date. The fixed size must
// follow a title change, or a longer title would be drawn in the old, narrower box. A title that
// never changed needs no fixing here, as the button's Fixed size policy already keeps it at
// sizeHint.
void setButton(ReceiverTrayActionButton* button, const QString& title, const QString& identifier, bool enabled)
{
    if (button->text() != title) {
        button->setText(title);
        button->setFixedSize(button->sizeHint());
    }
    button->setObjectName(identifier);
    button->setEnabled(enabled);
}

} // namespace

// What every part of one detail screen's update reads.
struct ReceiverTrayPanel::DetailContext {
    // The update methods unpack this struct with structured bindings, which go by position.
    // Adding, removing or reordering members means changing each `[host, row, raw, prefix,
    // enabled]` and the initializer in updateDetailScreen.
    Host host;
    const ReceiverHostPresentation::Row& row;
    std::string raw;     // the host's raw value, in identifiers
    QString prefix;      // "movra-" and the raw value
    bool enabled = false;
};

// Makes the whole widget tree with no host in mind; updateDetailScreen later fills it for the host
// on show. Each builder appends to the same stack, so the order of the calls is the order from top
// to bottom. Text, enabled states and visibility that depend on the host are left to the update.
void ReceiverTrayPanel::buildDetailScreen()
{
    // Comes first, because each builder stores its widgets in it. The widgets themselves belong to
    // their Qt parents under detail_.
    detailParts_ = std::make_unique<DetailScreen>();
    auto* stack = new QVBoxLayout(detail_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(static_cast<int>(detailSpacing));
    buildDetailHeader(stack);
    buildDetailStatusCard(stack);
    buildDetailAttention(stack);
    buildDetailGuide(stack);
    buildDetailStalePlugin(stack);
    buildDetailEnded(stack);
    buildDetailLegacyReconnect(stack);
    buildDetailActionNotes(stack);
    buildDetailReattach(stack);
    buildDetailChatList(stack);
}

// Header: back, spacer, open app.
void ReceiverTrayPanel::buildDetailHeader(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    auto* header = new QWidget(detail_);
    header->setFixedHeight(44);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    // The closures built for this screen only pass a ReceiverTrayAction to send(); a press does
    // not change the screen's widgets directly.
    parts.back = new ReceiverTrayRowButton([this] { send(ReceiverTrayAction::of(Kind::back)); }, header);
    parts.back->setObjectName(QStringLiteral("movra-tray-back"));
    parts.back->setToolTip(QStringLiteral("첫 화면으로 돌아갑니다."));
    // Row buttons expand by default, which would spread the press area along the header.
    parts.back->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    {
        auto* row = new QHBoxLayout(parts.back);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        auto* chevron = new ReceiverTraySymbolView(QStringLiteral("chevron.left"), 12, parts.back);
        chevron->setColor(ReceiverDesign::color("text", header));
        auto* title = new ReceiverTrayLine(small(13, Weight::semibold), 1, parts.back);
        title->setText(QStringLiteral("연결된 채팅"));
        title->setFixedWidth(title->sizeHint().width());
        // A button is named by the text it shows, which its children draw here.
        parts.back->setAccessibleName(title->text());
        row->addWidget(chevron);
        row->addWidget(title);
        // Chevron 12, gap 4, then the title: a title 70 wide makes the button 86 wide. Fixed, as
        // the focus ring and the press area follow the widget's rectangle.
        parts.back->setFixedSize(std::max(0, 12 + 4 + title->sizeHint().width()), 32);
    }
    KitBoundsMarker::attach(parts.back, QStringLiteral("movra-tray-back-bounds"));
    headerRow->addWidget(parts.back, 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    parts.open = ReceiverTrayParts::headerIcon(header, QStringLiteral("arrow.up.forward.app"),
                                               QStringLiteral("movra-open-app"),
                                               [this] { send(ReceiverTrayAction::of(Kind::open)); });
    headerRow->addWidget(parts.open, 0, Qt::AlignVCenter);
    stack->addWidget(header);
}

// Status card.
void ReceiverTrayPanel::buildDetailStatusCard(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    parts.card = new ReceiverTrayParts::Card(detail_);
    {
        auto* column = new QVBoxLayout(parts.card);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(6);
        auto* top = new QHBoxLayout;
        top->setSpacing(8);
        parts.cardTitle = new ReceiverTrayLine(ReceiverDesign::font("label", 14.5, Weight::semibold), 1, parts.card);
        parts.cardDot = new ReceiverTrayDot(parts.card);
        parts.cardLabel = new ReceiverTrayLine(small(13.5), 1, parts.card);
        // Takes just the width that updateDetailStatusCard sets for the current label, so the
        // title gets the rest of the row.
        parts.cardLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        top->addWidget(parts.cardTitle, 1);
        top->addSpacing(6);
        top->addWidget(parts.cardDot, 0, Qt::AlignVCenter);
        top->addWidget(parts.cardLabel, 0, Qt::AlignVCenter);
        auto* bottom = new QHBoxLayout;
        bottom->setSpacing(6);
        // Wraps within maxLines. Its font, small at 13, is also named in updateDetailStatusCard,
        // where the card's height is worked out from the line count, so the two have to agree.
        parts.cardDetail = new ReceiverTrayLine(small(13), KitTextMeasure::maxLines, parts.card);
        parts.cardDetail->setColor(ReceiverDesign::color("secondary", parts.card));
        parts.cardMore = new ReceiverTrayParts::DetailButton(
            [this](const std::string& text) { send(ReceiverTrayAction::detail(text)); }, parts.card);
        bottom->addWidget(parts.cardDetail, 1, Qt::AlignTop);
        // At the bottom, so the button sits beside the last visible line of the text.
        bottom->addWidget(parts.cardMore, 0, Qt::AlignBottom);
        column->addLayout(top);
        column->addLayout(bottom);
        column->addStretch(1);
    }
    parts.cardMark = mark(parts.card);
    stack->addWidget(parts.card);
    // Registers the part under its item. updateDetailScreen shows or hides whole parts through
    // this map, so a part that is not in it, like the header, is left alone there.
    parts.items[Item::status] = parts.card;
}

// Attention block.
void ReceiverTrayPanel::buildDetailAttention(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    // Looks up the host at the time of the press, not at build time, since the same buttons serve
    // whichever host the screen shows. Codex is only the fallback for a press that arrives with no
    // host open.
    auto host = [this] { return values_.detail.value_or(Host::codex); };
    parts.attention = new QWidget(detail_);
    {
        auto* column = new QVBoxLayout(parts.attention);
        column->setContentsMargins(12, 0, 12, 0);
        column->setSpacing(0);
        // Holds the attention line and its two buttons as one widget, so that they can be hidden
        // together when the row has no such line.
        parts.attentionFirst = new QWidget(parts.attention);
        auto* first = new QVBoxLayout(parts.attentionFirst);
        first->setContentsMargins(0, 4, 0, 4);
        first->setSpacing(6);
        parts.attentionFirst->setMinimumHeight(32);
        parts.attentionLine = new ReceiverTrayLine(small(13), 2, parts.attentionFirst);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        // Not given a fixed size here: its title switches to a busy one, and setButton refits it
        // then.
        parts.rewake = new ReceiverTrayActionButton(
            utf8(ReceiverRewake::title), [this, host] { send(ReceiverTrayAction::of(Kind::rewake, host())); },
            parts.attentionFirst);
        parts.rewake->setToolTip(QStringLiteral("읽지 않은 메시지가 있는 Codex 채팅을 지금 다시 깨웁니다. 그 뒤에도 점점 늘어나는 "
                                                "간격으로 계속 깨웁니다."));
        parts.acknowledge = new ReceiverTrayActionButton(
            QStringLiteral("알림 지우기"), [this, host] { send(ReceiverTrayAction::of(Kind::acknowledgeAttention, host())); },
            parts.attentionFirst);
        parts.acknowledge->setToolTip(QStringLiteral("받기는 정상입니다. 채팅이 아직 읽지 않은 메시지입니다. 누르면 알림 표시만 "
                                                     "지웁니다. 전달과 깨우기는 그대로 계속됩니다. 기록은 남습니다."));
        buttons->addStretch(1);
        buttons->addWidget(parts.rewake);
        buttons->addWidget(parts.acknowledge);
        first->addWidget(parts.attentionLine);
        first->addLayout(buttons);
        column->addWidget(parts.attentionFirst);

        // The first of two places for the rewake result. It stands in the attention line's
        // position when there is no such line; otherwise the result goes to resultUnder, below the
        // note.
        parts.resultFirst = new QWidget(parts.attention);
        auto* result = new QHBoxLayout(parts.resultFirst);
        result->setContentsMargins(0, 0, 0, 0);
        result->setSpacing(6);
        parts.resultFirst->setMinimumHeight(32);
        parts.resultFirstLine = new ReceiverTrayLine(small(13), KitTextMeasure::maxLines, parts.resultFirst);
        parts.resultFirstMore = new ReceiverTrayParts::DetailButton(
            [this](const std::string& text) { send(ReceiverTrayAction::detail(text)); }, parts.resultFirst);
        result->addWidget(parts.resultFirstLine, 1);
        result->addWidget(parts.resultFirstMore);
        column->addWidget(parts.resultFirst);

        // Not hidden by the update, so it shows whenever the attention block does.
        parts.attentionNote = new ReceiverTrayLine(caption(), KitTextMeasure::maxLines, parts.attention);
        parts.attentionNote->setColor(ReceiverDesign::color("secondary", parts.attention));
        parts.attentionNote->setMinimumTextHeight(18);
        parts.attentionNoteMark = mark(parts.attentionNote);
        column->addWidget(parts.attentionNote);

        // The second place, for a result that accompanies an attention line. It is smaller and
        // semibold, so its length is measured with a different font from the one in resultFirst.
        parts.resultUnder = new QWidget(parts.attention);
        auto* under = new QHBoxLayout(parts.resultUnder);
        under->setContentsMargins(0, 0, 0, 0);
        under->setSpacing(6);
        parts.resultUnderLine = new ReceiverTrayLine(small(12, Weight::semibold), KitTextMeasure::maxLines,
                                                     parts.resultUnder);
        parts.resultUnderLine->setMinimumTextHeight(18);
        parts.resultUnderMore = new ReceiverTrayParts::DetailButton(
            [this](const std::string& text) { send(ReceiverTrayAction::detail(text)); }, parts.resultUnder);
        under->addWidget(parts.resultUnderLine, 1);
        under->addWidget(parts.resultUnderMore, 0, Qt::AlignBottom);
        parts.resultUnderMark = mark(parts.resultUnder);
        column->addWidget(parts.resultUnder);
    }
    parts.attentionMark = mark(parts.attention);
    stack->addWidget(parts.attention);
    parts.items[Item::attention] = parts.attention;
}

// Guide row.
void ReceiverTrayPanel::buildDetailGuide(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    auto host = [this] { return values_.detail.value_or(Host::codex); };
    parts.guide = new QWidget(detail_);
    {
        auto* row = ReceiverTrayParts::rowLayout(parts.guide, 6);
        parts.guideShort = new ReceiverTrayLine(small(13), 2, parts.guide);
        parts.guideShort->setColor(ReceiverDesign::color("secondary", parts.guide));
        parts.guideButton = new ReceiverTrayActionButton(
            utf8(ReceiverOfficialGuide::Link::title), [this, host] { send(ReceiverTrayAction::of(Kind::guide, host())); },
            parts.guide);
        parts.guideButton->setFixedSize(parts.guideButton->sizeHint());
        row->addWidget(parts.guideShort, 1);
        row->addSpacing(6);
        row->addWidget(parts.guideButton);
    }
    parts.guideMark = mark(parts.guide);
    stack->addWidget(parts.guide);
    parts.items[Item::guide] = parts.guide;
}

// Stale-plugin row (Claude).
void ReceiverTrayPanel::buildDetailStalePlugin(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    // The action carries no host, since updateDetailNotices fills this row for Claude alone.
    const NoticeRow notice = addNoticeRow(
        stack, detail_,
        {QStringLiteral("명령 복사"), [this] { send(ReceiverTrayAction::of(Kind::copyReload)); },
         QStringLiteral("movra-claude-reload-plugins"),
         QStringLiteral("이전 판 모브라 플러그인으로 열린 Claude 채팅입니다. 그 채팅에서 "
                        "/reload-plugins를 실행하거나 채팅을 다시 시작해 주세요. 누르면 "
                        "/reload-plugins를 복사합니다."),
         QStringLiteral("movra-claude-reload-bounds")});
    parts.stale = notice.row;
    parts.staleText = notice.text;
    parts.staleButton = notice.button;
    // The row's height (one line or two) is decided with the panel's; the notice takes all of it.
    QSizePolicy fill(QSizePolicy::Preferred, QSizePolicy::Preferred);
    fill.setHeightForWidth(true);
    parts.staleText->setSizePolicy(fill);
    parts.items[Item::stalePlugin] = parts.stale;
}

// Ended row (Claude).
void ReceiverTrayPanel::buildDetailEnded(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    parts.ended = new QWidget(detail_);
    {
        auto* column = new QVBoxLayout(parts.ended);
        column->setContentsMargins(12, 4, 12, 4);
        column->setSpacing(6);
        parts.ended->setMinimumHeight(32);
        parts.endedLine = new ReceiverTrayLine(small(13), 2, parts.ended);
        parts.endedLine->setObjectName(QStringLiteral("movra-claude-ended-line"));
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        // Names Claude outright instead of the host on show, because the row is Claude's own.
        parts.endedCopy = new ReceiverTrayActionButton(
            QStringLiteral("연결 요청 복사"), [this] { send(ReceiverTrayAction::of(Kind::copyConnection, Host::claude)); },
            parts.ended);
        // This title does not change. The dismiss button's does, so its size and object name are
        // left to setButton.
        parts.endedCopy->setFixedSize(parts.endedCopy->sizeHint());
        parts.endedCopy->setObjectName(QStringLiteral("movra-claude-copy-connection"));
        parts.endedCopy->setToolTip(QStringLiteral("모브라 연결 요청을 복사합니다. 아직 열려 있는 그 Claude 채팅(또는 새 채팅)에 "
                                                   "붙여 넣으면 다시 연결됩니다."));
        KitBoundsMarker::attach(parts.endedCopy, QStringLiteral("movra-claude-copy-connection-bounds"));
        parts.endedDismiss = new ReceiverTrayActionButton(
            QStringLiteral("목록에서 지우기"), [this] { send(ReceiverTrayAction::of(Kind::dismissEnded)); }, parts.ended);
        parts.endedDismiss->setToolTip(QStringLiteral("닫은 채팅이면 누르세요. 목록과 경고에서 지웁니다. 기록은 남고, 그 채팅이 "
                                                      "다시 연결되면 돌아옵니다."));
        KitBoundsMarker::attach(parts.endedDismiss, QStringLiteral("movra-claude-dismiss-ended-bounds"));
        buttons->addStretch(1);
        buttons->addWidget(parts.endedCopy);
        buttons->addWidget(parts.endedDismiss);
        column->addWidget(parts.endedLine);
        column->addLayout(buttons);
    }
    stack->addWidget(parts.ended);
    parts.items[Item::ended] = parts.ended;
}

// Legacy-reconnect row (Codex).
void ReceiverTrayPanel::buildDetailLegacyReconnect(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    const NoticeRow notice = addNoticeRow(
        stack, detail_,
        {QStringLiteral("다시 연결"), [this] { send(ReceiverTrayAction::of(Kind::reconnectLegacy)); },
         QStringLiteral("movra-codex-legacy-reconnect"),
         QStringLiteral("연결 요청을 복사합니다. 그 Codex 채팅에 붙여 넣으면 지금 연결 방식으로 다시 "
                        "연결됩니다. 서버에 있던 글은 그대로 남습니다."),
         QStringLiteral("movra-codex-legacy-reconnect-bounds")});
    parts.legacy = notice.row;
    parts.legacyText = notice.text;
    parts.legacyButton = notice.button;
    parts.items[Item::legacyReconnect] = parts.legacy;
}

// Action notes: at most three keys per host.
void ReceiverTrayPanel::buildDetailActionNotes(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    parts.notes = new QWidget(detail_);
    {
        auto* column = new QVBoxLayout(parts.notes);
        column->setContentsMargins(12, 0, 12, 0);
        column->setSpacing(0);
        // updateDetailNotes walks these lines and not the keys, so a fourth key would need a
        // fourth line here to be seen.
        for (int i = 0; i < 3; ++i) {
            auto* line = new ReceiverTrayLine(small(12), KitTextMeasure::maxLines, parts.notes);
            parts.noteLines.push_back(line);
            // Index i in noteMarks belongs to index i in noteLines; both must grow together.
            parts.noteMarks.push_back(mark(line));
            column->addWidget(line);
        }
    }
    stack->addWidget(parts.notes);
    parts.items[Item::actionNote] = parts.notes;
}

// Reconnect block with its answer.
void ReceiverTrayPanel::buildDetailReattach(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    auto host = [this] { return values_.detail.value_or(Host::codex); };
    parts.reattach = new QWidget(detail_);
    {
        auto* column = new QVBoxLayout(parts.reattach);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // A widget of its own, so that its bounds mark covers the note and the button but not the
        // answer below.
        auto* line = new QWidget(parts.reattach);
        auto* lineColumn = new QVBoxLayout(line);
        lineColumn->setContentsMargins(12, 4, 12, 4);
        lineColumn->setSpacing(6);
        line->setMinimumHeight(50);
        // No line limit: this note is not cut and has no button to open the full text.
        parts.reattachNote = new ReceiverTrayLine(caption(), std::numeric_limits<int>::max(), line);
        parts.reattachNote->setColor(ReceiverDesign::color("secondary", line));
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        parts.reattachButton = new ReceiverTrayActionButton(
            utf8(ReceiverReattach::title), [this, host] { send(ReceiverTrayAction::of(Kind::reattach, host())); }, line);
        // Set apart from the shown text: setButton swaps that for the busy title and leaves this
        // name as it is.
        parts.reattachButton->setAccessibleName(utf8(ReceiverReattach::title));
        buttons->addStretch(1);
        buttons->addWidget(parts.reattachButton);
        lineColumn->addWidget(parts.reattachNote);
        lineColumn->addLayout(buttons);
        parts.reattachMark = mark(line);
        column->addWidget(line);

        parts.answer = new QWidget(parts.reattach);
        // Starts without lines. updateDetailReattach adds them as answers need them.
        parts.answerLines = new QVBoxLayout(parts.answer);
        parts.answerLines->setContentsMargins(12, static_cast<int>(reattachAnswerGap), 12, 0);
        parts.answerLines->setSpacing(0);
        parts.answerMark = mark(parts.answer);
        column->addWidget(parts.answer);

        // Kept outside `answer`, because the copy row has a condition of its own and can be absent
        // while the lines are shown.
        parts.answerCopy = new QWidget(parts.reattach);
        auto* copyRow = new QHBoxLayout(parts.answerCopy);
        copyRow->setContentsMargins(12, 6, 12, 0);
        copyRow->setSpacing(8);
        parts.answerCopyButton = new ReceiverTrayActionButton(
            utf8(ReceiverReattach::copyTitle), [this, host] { send(ReceiverTrayAction::of(Kind::copyConnection, host())); },
            parts.answerCopy);
        parts.answerCopyButton->setFixedSize(parts.answerCopyButton->sizeHint());
        parts.answerCopyButton->setToolTip(QStringLiteral("모브라 연결 요청을 복사합니다. 그 채팅에 붙여 넣으면 다시 연결됩니다."));
        copyRow->addStretch(1);
        copyRow->addWidget(parts.answerCopyButton);
        column->addWidget(parts.answerCopy);
    }
    stack->addWidget(parts.reattach);
    parts.items[Item::reattach] = parts.reattach;
}

// The chat-list button.
void ReceiverTrayPanel::buildDetailChatList(QVBoxLayout* stack)
{
    auto& parts = *detailParts_;
    auto host = [this] { return values_.detail.value_or(Host::codex); };
    parts.chatList = new ReceiverTrayRowButton([this, host] { send(ReceiverTrayAction::of(Kind::host, host())); }, detail_);
    parts.chatList->setToolTip(QStringLiteral("채팅마다 연결 상태와 사유를 봅니다."));
    {
        auto* row = ReceiverTrayParts::rowLayout(parts.chatList, 6);
        auto* title = new ReceiverTrayLine(small(13, Weight::semibold), 1, parts.chatList);
        title->setText(QStringLiteral("채팅별로 보기"));
        parts.chatList->setAccessibleName(title->text());
        auto* chevron = new ReceiverTraySymbolView(QStringLiteral("chevron.right"), 10, parts.chatList);
        row->addWidget(title, 1);
        row->addSpacing(6);
        row->addWidget(chevron);
    }
    parts.chatListMark = mark(parts.chatList);
    stack->addWidget(parts.chatList);
    parts.items[Item::chatList] = parts.chatList;
}

// Fills the widgets with the panel's current values for `host`. It decides first which parts show,
// then refreshes them; whether a guide, a result or a count is there to display is tested again in
// the part's own update. Needs buildDetailScreen to have run, as detailParts_ is used without a
// test.
void ReceiverTrayPanel::updateDetailScreen(Host host)
{
    auto& parts = *detailParts_;
    const auto& v = values_;
    const std::string raw(ReceiverConnectionWizard::rawValue(host));
    const DetailContext c{host, v.snapshot.row(host), raw, QStringLiteral("movra-") + utf8(raw), v.controlsEnabled};
    const QString& prefix = c.prefix;
    const bool enabled = c.enabled;
    // These filtered notes only settle whether the note block shows at all. updateDetailNotes
    // looks up the single notes by key itself.
    const auto notes = shownNotes(v.actionNotes, host);
    const auto items = detailItems(v.snapshot, host, v.rewakeResults, !notes.empty());
    // Whatever detailItems does not name is hidden, and a hidden widget takes no space in a box
    // layout. With just `status` and `reattach` returned, the header, the card and the reconnect
    // block remain.
    for (const auto& [item, widget] : parts.items)
        widget->setVisible(std::find(items.begin(), items.end(), item) != items.end());

    ReceiverTrayParts::setIcon(parts.open, utf8(v.openTitle), enabled);
    updateDetailStatusCard(c);
    updateDetailAttention(c);
    updateDetailNotices(c);
    updateDetailNotes(c);
    updateDetailReattach(c);

    parts.chatList->setObjectName(prefix + QStringLiteral("-chat-list"));
    parts.chatListMark->setIdentifier(prefix + QStringLiteral("-chat-list-bounds"));
    parts.chatList->setEnabled(enabled);
}

// The status card: the host, its state and the state's detail.
void ReceiverTrayPanel::updateDetailStatusCard(const DetailContext& c)
{
    auto& parts = *detailParts_;
    const auto& [host, row, raw, prefix, enabled] = c;
    // The prepared text is both measured and shown. Counting lines on row.detail itself could give
    // another count than the label draws.
    const QString detail = KitTextMeasure::keepCommands(utf8(row.detail));
    // Measured at detailTextWidth rather than the label's own width, so the count does not depend
    // on the label having been laid out.
    const int n = KitTextMeasure::shownLines(detail, detailTextWidth, "small", 13);
    // The 50 is what surrounds the detail: 12 of margin above and below, 6 between the rows, and
    // 20 left for the title row. Changing the margins or the spacing in buildDetailStatusCard
    // means changing it too.
    parts.card->setFixedHeight(static_cast<int>(noteLineHeight * n + 50));
    parts.cardMark->setIdentifier(QStringLiteral("movra-tray-detail-card-") + utf8(raw));
    parts.cardTitle->setText(utf8(std::string(ReceiverConnectionWizard::title(host))));
    const QColor tone = ReceiverTrayParts::toneColor(row.tone(), this);
    parts.cardDot->setColor(tone);
    parts.cardLabel->setText(utf8(std::string(row.label())));
    parts.cardLabel->setColor(tone);
    // Refitted for each label, because the width fixed for the last one would be too narrow for a
    // longer one or leave a gap beside a shorter one.
    parts.cardLabel->setFixedWidth(parts.cardLabel->sizeHint().width());
    parts.cardDetail->setText(detail);
    parts.cardDetail->setObjectName(QStringLiteral("movra-tray-detail-status-") + utf8(raw));
    // Tested with the same prepared text, width and font as the line count, so the button and the
    // card's height agree.
    parts.cardMore->setVisible(KitTextMeasure::needsDetail(detail, detailTextWidth, "small", 13));
    parts.cardMore->setFullText(row.detail);
    parts.cardMore->setEnabled(enabled);
    parts.card->setAccessibleName(utf8(std::string(ReceiverConnectionWizard::title(host)) + ", " +
                                     std::string(row.label()) + ", " + detail.toStdString()));
}

// The attention block: the line with its actions, the rewake result and the note.
void ReceiverTrayPanel::updateDetailAttention(const DetailContext& c)
{
    auto& parts = *detailParts_;
    const auto& v = values_;
    const auto& [host, row, raw, prefix, enabled] = c;
    const auto result = v.rewakeResults.find(host);
    const bool hasResult = result != v.rewakeResults.end();
    const auto attentionLine = row.attentionLine();
    parts.attentionMark->setIdentifier(prefix + QStringLiteral("-attention-bounds"));
    // Four cases. Line and result: attentionFirst and resultUnder. Line alone: attentionFirst.
    // Result alone: resultFirst. Neither: only the note is left. So the result is in at most one
    // place.
    parts.attentionFirst->setVisible(attentionLine.has_value());
    parts.resultFirst->setVisible(!attentionLine && hasResult);
    parts.resultUnder->setVisible(attentionLine && hasResult);
    if (attentionLine) {
        parts.attentionLine->setText(utf8(*attentionLine));
        parts.attentionLine->setObjectName(prefix + QStringLiteral("-attention-line"));
        parts.rewake->setVisible(row.canRewake());
        // While a rewake runs the button shows the busy title and is off, so a second press cannot
        // start another. It can come back with the first update after the host has left
        // `rewaking`.
        const bool rewaking = v.rewaking.contains(host);
        setButton(parts.rewake, utf8(rewaking ? ReceiverRewake::busyTitle : ReceiverRewake::title),
                  prefix + QStringLiteral("-rewake"), enabled && !rewaking);
        // The key has to match the one the note is stored under: a raw value of "codex" would look
        // up "acknowledge-codex". No note counts as not working.
        const auto note = v.actionNotes.find("acknowledge-" + raw);
        const bool working = note != v.actionNotes.end() && note->second.working;
        // A running acknowledgement shows in the button's title, as updateDetailNotes leaves
        // working notes out.
        setButton(parts.acknowledge,
                  working ? utf8(ReceiverTrayActionResult::workingTitle) : QStringLiteral("알림 지우기"),
                  prefix + QStringLiteral("-acknowledge-attention"), enabled && !working);
    }
    if (hasResult) {
        const QString line = utf8(result->second.line);
        const QString help = utf8(result->second.help);
        auto* view = attentionLine ? parts.resultUnderLine : parts.resultFirstLine;
        auto* more = attentionLine ? parts.resultUnderMore : parts.resultFirstMore;
        view->setText(line);
        view->setToolTip(help);
        view->setAccessibleName(help);
        view->setObjectName(prefix + QStringLiteral("-rewake-result"));
        // Each place is measured with the font it was built with: semibold 12 under the note,
        // regular 13 in the first position. Measured with another font, the button could come up
        // for a line that fits or stay away from one that does not.
        const bool longLine = attentionLine ? KitTextMeasure::needsDetail(line, detailTextWidth, "small", 12, Weight::semibold)
                                            : KitTextMeasure::needsDetail(line, detailTextWidth, "small", 13);
        more->setVisible(longLine);
        // The full text is the help, not the line that was measured.
        more->setFullText(result->second.help);
        more->setEnabled(enabled);
        parts.resultUnderMark->setIdentifier(prefix + QStringLiteral("-rewake-result-bounds"));
    }
    const QString rewakeNote = utf8(ReceiverRewake::note(host));
    parts.attentionNote->setText(rewakeNote);
    parts.attentionNote->setToolTip(rewakeNote);
    parts.attentionNote->setObjectName(prefix + QStringLiteral("-attention-note"));
    parts.attentionNoteMark->setIdentifier(prefix + QStringLiteral("-attention-note-bounds"));
}

// The guide row and the per-host notices: stale plugin, ended chats, legacy reconnect.
void ReceiverTrayPanel::updateDetailNotices(const DetailContext& c)
{
    auto& parts = *detailParts_;
    const auto& v = values_;
    const auto& [host, row, raw, prefix, enabled] = c;
    // With no guide the widgets keep what they last held; the row's visibility comes from
    // detailItems, not from this test.
    if (row.guide) {
        const auto& link = *row.guide;
        parts.guideShort->setText(utf8(link.shortText));
        parts.guideButton->setObjectName(QStringLiteral("movra-guide-") + utf8(raw));
        // The visible title is the same for every host, so the name puts the host in front.
        parts.guideButton->setAccessibleName(utf8(std::string(ReceiverConnectionWizard::title(host)) + " " +
                                                std::string(ReceiverOfficialGuide::Link::title)));
        ReceiverKitText::setAccessibleValue(parts.guideButton, utf8(link.reason));
        parts.guideButton->setToolTip(utf8(link.reason + " 공식 설치 안내를 엽니다."));
        parts.guideButton->setEnabled(enabled);
        parts.guideMark->setIdentifier(QStringLiteral("movra-guide-bounds-") + utf8(raw));
    }

    if (host == Host::claude && row.stalePlugin > 0) {
        parts.staleText->setText(KitTextMeasure::keepCommands(
            utf8(ReceiverHostPresentation::staleNotice(row.stalePlugin, row.stalePluginTerminal))));
        // 32 for the plain row, plus the extra that staleRowExtra gives for this one. The notice
        // fills whatever height results.
        parts.stale->setMinimumHeight(32 + static_cast<int>(ReceiverTrayPanel::staleRowExtra(row)));
        parts.staleButton->setEnabled(enabled);
    }
    if (host == Host::claude && row.ended > 0) {
        parts.endedLine->setText(utf8(ReceiverHostPresentation::endedLine(row.ended)));
        parts.ended->setAccessibleName(utf8(ReceiverHostPresentation::endedNotice(row.ended)));
        parts.endedCopy->setEnabled(enabled);
        // A fixed key, since only Claude chats are dismissed here. While that note is working, the
        // button shows the working title and takes no press.
        const auto note = v.actionNotes.find("dismiss-claude");
        const bool working = note != v.actionNotes.end() && note->second.working;
        setButton(parts.endedDismiss, working ? utf8(ReceiverTrayActionResult::workingTitle) : QStringLiteral("목록에서 지우기"),
                  QStringLiteral("movra-claude-dismiss-ended"), enabled && !working);
    }
    if (host == Host::codex && row.legacyReconnect > 0) {
        const std::string notice = ReceiverHostPresentation::legacyNotice(row.legacyReconnect);
        parts.legacyText->setText(utf8(notice));
        // Joins the notice and the button's title, so the button heard by itself tells what it
        // reconnects.
        parts.legacyButton->setAccessibleName(utf8(notice + " · 다시 연결"));
        parts.legacyButton->setEnabled(enabled);
    }
}

// Notes: one entry per key, shown only when its note is finished.
void ReceiverTrayPanel::updateDetailNotes(const DetailContext& c)
{
    auto& parts = *detailParts_;
    const auto& v = values_;
    const auto& [host, row, raw, prefix, enabled] = c;
    // Each entry pairs the key in actionNotes with the identifier for the line that shows it.
    const auto keys = noteKeys(host);
    for (std::size_t i = 0; i < parts.noteLines.size(); ++i) {
        auto* line = parts.noteLines[i];
        // Lines beyond this host's keys are hidden, or they could still show a note of the host
        // before. With two keys, the third line goes here.
        if (i >= keys.size()) {
            line->hide();
            continue;
        }
        const auto note = v.actionNotes.find(keys[i].first);
        // A working note is left out; the acknowledge and dismiss buttons show that state in their
        // own titles.
        const bool shown = note != v.actionNotes.end() && !note->second.working;
        line->setVisible(shown);
        if (!shown) continue;
        const QString text = utf8(note->second.line);
        line->setText(text);
        // Reserves whole rows of noteLineHeight, so the note is at least as tall as the panel's
        // rows even if the font is lower: two shown lines reserve 2 × noteLineHeight. Size 12 must
        // match the font the line was built with.
        line->setMinimumTextHeight(noteLineHeight * KitTextMeasure::shownLines(text, detailTextWidth, "small", 12));
        line->setObjectName(utf8(keys[i].second));
        parts.noteMarks[i]->setIdentifier(utf8(keys[i].second) + QStringLiteral("-bounds"));
    }
}

// The reconnect block and its answer.
void ReceiverTrayPanel::updateDetailReattach(const DetailContext& c)
{
    auto& parts = *detailParts_;
    const auto& v = values_;
    const auto& [host, row, raw, prefix, enabled] = c;
    const QString reattachNote = utf8(ReceiverReattach::note(host));
    parts.reattachNote->setText(reattachNote);
    parts.reattachMark->setIdentifier(prefix + QStringLiteral("-reattach-bounds"));
    const bool reattaching = v.reattaching.contains(host);
    setButton(parts.reattachButton, utf8(reattaching ? ReceiverReattach::busyTitle : ReceiverReattach::title),
              prefix + QStringLiteral("-reattach"), enabled && !reattaching);
    parts.reattachButton->setAccessibleDescription(reattachNote);
    const auto answer = v.reattachResults.find(host);
    const bool hasAnswer = answer != v.reattachResults.end();
    parts.answer->setVisible(hasAnswer);
    // The order matters: without an answer the iterator is end() and must not be read. A copy
    // count of 0 leaves the row hidden.
    parts.answerCopy->setVisible(hasAnswer && answer->second.copy >= 1);
    if (hasAnswer) {
        const auto& lines = answer->second.lines;
        // The views are kept and reused, not deleted: an answer of three lines followed by one of
        // a single line leaves three views with two of them hidden. Without that hiding the old
        // lines would stay on screen.
        while (parts.answerLineViews.size() < lines.size()) {
            auto* view = new ReceiverTrayLine(small(12), KitTextMeasure::maxLines, parts.answer);
            parts.answerLines->addWidget(view);
            parts.answerLineViews.push_back(view);
        }
        std::string all;
        for (std::size_t i = 0; i < parts.answerLineViews.size(); ++i) {
            auto* view = parts.answerLineViews[i];
            view->setVisible(i < lines.size());
            if (i >= lines.size()) continue;
            const QString text = utf8(lines[i]);
            view->setText(text);
            view->setMinimumTextHeight(noteLineHeight * KitTextMeasure::shownLines(text, detailTextWidth, "small", 12));
            // Puts a line break before each line but the first, so "a" and "b" become two lines of
            // one name. The test is on the text so far, so an empty first line adds no break
            // either.
            all += (all.empty() ? "" : "\n") + lines[i];
        }
        parts.answer->setObjectName(prefix + QStringLiteral("-reattach-result"));
        parts.answer->setAccessibleName(utf8(all));
        parts.answerMark->setIdentifier(prefix + QStringLiteral("-reattach-result-bounds"));
        parts.answerCopyButton->setObjectName(prefix + QStringLiteral("-recover-copy"));
        parts.answerCopyButton->setEnabled(enabled);
    }
}
