/*
 * Draws the tray panel and keeps its two screens, the first screen and the per-host detail screen,
 * in step with one Values object. The constructor builds both screens once; after that setValues
 * stores new values, computes the height from them, fixes the widget's size, then refreshes and
 * shows one screen while the other stays hidden. Because the size is fixed, the height functions
 * must count the same rows and text lines that the screens show, so a change to a block's content
 * or fonts needs a matching change there. Button presses leave through closures_, mostly by way of
 * send.
 */
#include "receiver/tray/views/ReceiverTrayPanel.h"

#include "receiver/tray/ReceiverBackgroundToggle.h"
#include "receiver/tray/views/ReceiverTrayControls.h"
#include "receiver/tray/views/ReceiverTrayDetailScreen.h"
#include "receiver/tray/views/ReceiverTrayPanelParts.h"
#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/ReceiverMaterial.h"
#include "receiver/wizard/views/ReceiverQuickCopyPanel.h"
#include "ui-kit/KitTextMeasure.h"
#include "ui-kit/KitCardStyle.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

using ReceiverKitText::utf8;
using Weight = ReceiverDesign::Weight;

namespace {

// Converts the text and measures it with the named font role, size and weight. These must match
// the font the line is drawn with, or the computed height drifts from what is shown.
int lines(const std::string& text, double width, std::string_view name, double size, Weight weight = Weight::regular)
{
    return KitTextMeasure::shownLines(utf8(text), width, name, size, weight);
}

// The separator goes in once some text has been collected, so leading empty parts leave no stray
// separator: {"", "b"} gives "b". An empty part further on still gets one, so {"a", ""} ends with
// the separator.
std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

} // namespace

// The order follows the order in which buildFirstScreen stacks the widgets. Cards, quick copy and
// wizard are unconditional, so the list has three to five items. The two optional ones depend on
// the same conditions that add a row in panelHeight.
std::vector<ReceiverTrayPanel::Item> ReceiverTrayPanel::firstScreenItems(const Snapshot& snapshot,
                                                                         const std::optional<std::string>& updateTitle)
{
    std::vector<Item> items;
    if (updateTitle) items.push_back(Item::update);
    items.push_back(Item::cards);
    if (snapshot.appNotice) items.push_back(Item::appNotice);
    items.push_back(Item::quickCopy);
    items.push_back(Item::wizard);
    return items;
}

// Lists the detail blocks for one host from top to bottom. Status, reattach and chat list are
// unconditional; the rest depend on the row's counts. For claude with stalePlugin 2 and nothing
// else set, the result is status, stalePlugin, reattach, chatList.
std::vector<ReceiverTrayPanel::Item> ReceiverTrayPanel::detailItems(const Snapshot& snapshot, Host host,
                                                                    const RewakeResults& rewakeResults, bool notes)
{
    const auto& row = snapshot.row(host);
    std::vector<Item> items{Item::status};
    // A rewake result keeps the block even when attention has dropped to 0, so the outcome stays
    // visible. attentionHeight uses the same condition.
    if (row.attention >= 1 || rewakeResults.contains(host)) items.push_back(Item::attention);
    if (row.guide) items.push_back(Item::guide);
    if (host == Host::claude) {
        if (row.stalePlugin > 0) items.push_back(Item::stalePlugin);
        if (row.ended > 0) items.push_back(Item::ended);
    } else if (row.legacyReconnect > 0) {
        items.push_back(Item::legacyReconnect);
    }
    if (notes) items.push_back(Item::actionNote);
    items.push_back(Item::reattach);
    items.push_back(Item::chatList);
    return items;
}

// Counts the rows of fixed height, one per kind however large its count is: stalePlugin 5 is still
// one row. Claude can reach three and codex two. Attention, notes and answers vary in height, so
// detailSize adds those separately.
int ReceiverTrayPanel::detailRows(const ReceiverHostPresentation::Row& row)
{
    if (row.host == Host::claude)
        return (row.stalePlugin >= 1 ? 1 : 0) + (row.guide ? 1 : 0) + (row.ended > 0 ? 1 : 0);
    return (row.legacyReconnect >= 1 ? 1 : 0) + (row.guide ? 1 : 0);
}

// Sums the blocks of both hosts, or of one host when only is set. A host with no attention and no
// result adds nothing. With attention 1, a one-line note and no result, the block takes 46 + 18 +
// 30 = 94; a one-line result raises that to 112.
double ReceiverTrayPanel::attentionHeight(const Snapshot& snapshot, const RewakeResults& rewakeResults,
                                          std::optional<Host> only)
{
    double height = 0;
    for (const auto* row : {&snapshot.codex, &snapshot.claude}) {
        if (only && row->host != *only) continue;
        const auto result = rewakeResults.find(row->host);
        const bool hasResult = result != rewakeResults.end();
        if (row->attention <= 0 && !hasResult) continue;
        // Measured at the width the block draws its lines (the panel's content
        // less the block's padding), not at the wider tray text width.
        const int k = lines(ReceiverRewake::note(row->host), detailTextWidth, "caption", 12);
        height += 46 + 18.0 * k;
        if (row->attention >= 1) height += 30;
        if (hasResult) {
            // With attention present the result is an extra line, so all its lines count. Without
            // it the result stands in the first line, which the 46 already covers, so only the
            // wrapped lines count: a two-line result adds 18 and a one-line result adds 0. The
            // font differs between the cases too, hence the separate measurements.
            if (row->attention >= 1)
                height += 18.0 * lines(result->second.line, detailTextWidth, "small", 12, Weight::semibold);
            else
                height += 18.0 * (lines(result->second.line, detailTextWidth, "small", 13) - 1);
        }
    }
    return height;
}

// Returns either 0 or one noteLineHeight, to be added to the row's normal height. detailSize calls
// it only for claude with stalePlugin of at least 1.
double ReceiverTrayPanel::staleRowExtra(const ReceiverHostPresentation::Row& row)
{
    // The notice shares its row with the copy button; a second line needs a line's height more
    // than the row's own, or the row cuts it.
    const KitTextMeasure::Layout button(QStringLiteral("명령 복사"), ReceiverDesign::font("small", 13, Weight::semibold), 1e6);
    // The notice gets what the button leaves. The button text is measured with a huge width so it
    // cannot wrap, and the sum is rounded up so the notice is not credited with a fraction it
    // lacks. A label 50.3 wide gives ceil(70.3) = 71, so 77 comes off detailTextWidth.
    const double width = detailTextWidth - 6 - std::ceil(button.naturalWidth() + 20);
    const QString notice = KitTextMeasure::keepCommands(
        utf8(ReceiverHostPresentation::staleNotice(row.stalePlugin, row.stalePluginTerminal)));
    return KitTextMeasure::shownLines(notice, width, "small", 13) >= 2 ? noteLineHeight : 0;
}

double ReceiverTrayPanel::reattachNoteExtra(Host host)
{
    // Uses lines rather than shownLines because the overflow past maxLines is what matters here.
    // The max keeps a shorter note from giving a negative height: a note one line over the limit
    // adds one noteLineHeight, and a note within it adds nothing.
    const int lines = KitTextMeasure::lines(utf8(ReceiverReattach::note(host)), detailTextWidth, "caption", 12);
    return noteLineHeight * std::max(0, lines - KitTextMeasure::maxLines);
}

// Starts from a base height and adds each part that can vary, so any new block on the detail
// screen needs a term here. The width is that of the first screen, so switching screens changes
// only the height.
QSize ReceiverTrayPanel::detailSize(const Snapshot& snapshot, Host host, const RewakeResults& rewakeResults,
                                    const std::optional<ReceiverReattach::Result>& reattach,
                                    const std::vector<std::string>& notes)
{
    const auto& row = snapshot.row(host);
    const int n = KitTextMeasure::shownLines(KitTextMeasure::keepCommands(utf8(row.detail)), detailTextWidth, "small", 13);
    // Reattach answer lines and action notes are joined in a copy and measured alike, so m is the
    // total number of wrapped lines of both. The caller's result is left untouched.
    std::vector<std::string> texts = reattach ? reattach->lines : std::vector<std::string>{};
    texts.insert(texts.end(), notes.begin(), notes.end());
    int m = 0;
    for (const auto& text : texts) m += lines(text, detailTextWidth, "small", 12);
    // The base already includes one line of status detail, hence n - 1: three shown lines add two
    // line heights. One action row is unconditional.
    double height = detailBase + noticeRowHeight * detailRows(row) + noteLineHeight * (n - 1) + actionRowHeight;
    // The ended block is counted in detailRows as well, so it takes a notice row plus this action
    // row.
    if (host == Host::claude && row.ended >= 1) height += actionRowHeight;
    if (host == Host::claude && row.stalePlugin >= 1) height += staleRowExtra(row);
    if (reattach && reattach->copy >= 1) height += actionRowHeight;
    height += reattachNoteExtra(host);
    height += attentionHeight(snapshot, rewakeResults, host);
    if (!notes.empty()) height += detailSpacing;
    height += noteLineHeight * m;
    // The gap depends on a result being present, not on its having lines, so an empty answer still
    // takes this space.
    if (reattach) height += reattachAnswerGap;
    // Rounded up, since rounding down could cut the last row by a fraction.
    return {baseSize.width(), static_cast<int>(std::ceil(height))};
}

// Pairs a key in the action notes map with the object name for its line. The order here is the
// display order. A key must match the one the note was stored under exactly, or the note is
// silently left out.
std::vector<std::pair<std::string, std::string>> ReceiverTrayPanel::noteKeys(Host host)
{
    if (host == Host::claude)
        return {{"acknowledge-claude", "movra-claude-acknowledge-result"},
                {"dismiss-claude", "movra-claude-dismiss-result"},
                {"copy-claude", "movra-claude-copy-result"}};
    return {{"acknowledge-codex", "movra-codex-acknowledge-result"}, {"copy-codex", "movra-codex-copy-result"}};
}

// Collects the finished notes for one host, skipping keys with no note and notes still marked
// working. Walking noteKeys rather than the map sets the order: for claude, dismiss comes before
// copy, although the map would sort copy first.
std::vector<std::string> ReceiverTrayPanel::shownNotes(
    const std::map<std::string, ReceiverTrayActionResult::Note>& notes, Host host)
{
    std::vector<std::string> shown;
    for (const auto& [key, identifier] : noteKeys(host)) {
        const auto note = notes.find(key);
        if (note != notes.end() && !note->second.working) shown.push_back(note->second.line);
    }
    return shown;
}

// Depends only on the values passed in, not on values_. On the first screen an update title and an
// app notice each add one noticeRowHeight, so both together give the base height plus two rows.
double ReceiverTrayPanel::panelHeight(const Values& values)
{
    if (!values.detail) {
        const int rows = (values.updateTitle ? 1 : 0) + (values.snapshot.appNotice ? 1 : 0);
        return baseSize.height() + noticeRowHeight * rows;
    }
    // An absent result becomes nullopt, which detailSize takes as no answer lines, no copy row and
    // no gap.
    const auto reattach = values.reattachResults.find(*values.detail);
    return detailSize(values.snapshot, *values.detail, values.rewakeResults,
                      reattach == values.reattachResults.end() ? std::nullopt
                                                               : std::optional<ReceiverReattach::Result>(reattach->second),
                      shownNotes(values.actionNotes, *values.detail))
        .height();
}

// The first screen's widgets, kept between rebuilds.
struct ReceiverTrayPanel::FirstScreen {
    // These are plain pointers to widgets parented under first_, so Qt deletes them with the panel
    // and this struct frees none of them.
    QLabel* heading = nullptr;
    QLabel* devBadge = nullptr;
    QLabel* previewCaption = nullptr;
    ReceiverTrayHeaderButton* toggle = nullptr;
    ReceiverTrayHeaderButton* open = nullptr;
    ReceiverTrayHeaderButton* settings = nullptr;
    ReceiverTrayHeaderButton* quit = nullptr;
    ReceiverTrayRowButton* update = nullptr;
    ReceiverTrayLine* updateTitle = nullptr;
    QWidget* cards = nullptr;
    // One set of handles per host card, holding just the parts that change. The card's title and
    // chevron are set up once and need no handle.
    struct HostRow {
        ReceiverTrayRowButton* button = nullptr;
        ReceiverTrayDot* dot = nullptr;
        ReceiverTrayLine* label = nullptr;
        ReceiverTrayLine* annotation = nullptr;
    };
    HostRow codex;
    HostRow claude;
    ReceiverTrayRowButton* appNotice = nullptr;
    ReceiverTrayLine* appNoticeText = nullptr;
    ReceiverTrayLine* appNoticeOpen = nullptr;
    QWidget* divider = nullptr;
    ReceiverQuickCopyPanel* quickCopy = nullptr;
    ReceiverAction* wizard = nullptr;
};

// closures_ is stored before anything is built, and the button callbacks read it through this at
// the time of the press.
ReceiverTrayPanel::ReceiverTrayPanel(Closures closures, QWidget* parent)
    : QWidget(parent), closures_(std::move(closures))
{
    setObjectName(QStringLiteral("movra-tray-panel"));
    setAttribute(Qt::WA_TranslucentBackground);
    ReceiverKitText::setColor(this, "text");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(0);
    first_ = new QWidget(this);
    detail_ = new QWidget(this);
    stack->addWidget(first_);
    stack->addWidget(detail_);
    // Takes up spare height, so the visible screen stays at the top instead of being stretched.
    stack->addStretch(1);
    // The builders read values_ for initial texts, so at this point they see its default contents.
    // They must run before setValues, which writes through the handles they create.
    buildFirstScreen();
    buildDetailScreen();
    // Passes a copy of the defaults back in, which gives the panel its first size and shows the
    // right screen before any caller supplies values.
    setValues(values_);
}

// Defined here rather than in the class because FirstScreen is completed in this file, and
// destroying the pointer that owns it needs the full type.
ReceiverTrayPanel::~ReceiverTrayPanel() = default;

// Without an action closure the action is dropped silently, so a panel built with empty closures
// can still be clicked.
void ReceiverTrayPanel::send(const ReceiverTrayAction& action) const
{
    if (closures_.action) closures_.action(action);
}

// Single entry point for new data. Takes its argument by value, so passing values_ itself works:
// the copy is made before the member is overwritten.
void ReceiverTrayPanel::setValues(Values values)
{
    // The rows repaint themselves when what they show changes; the card's own
    // background follows only this flag (and its size, which Qt repaints).
    const bool background = values.reduceTransparency != values_.reduceTransparency;
    // Must follow the comparison above, which needs the old flag, and precede the update calls
    // below, which read values_.
    values_ = std::move(values);
    setFixedSize(baseSize.width(), static_cast<int>(std::ceil(panelHeight(values_))));
    if (values_.detail) {
        // The old screen is hidden before the other is shown. Both sit in the same layout, so
        // having them visible together would make them share a height computed for one.
        first_->hide();
        updateDetailScreen(*values_.detail);
        detail_->show();
    } else {
        detail_->hide();
        updateFirstScreen();
        first_->show();
    }
    if (background) update();
}

// The widget has a translucent background, so the area outside the rounded shape stays see-through
// and the panel gets its corners from this path.
void ReceiverTrayPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = ReceiverDesign::metric("sheetRadius", 18);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius, radius);
    const QColor raised = ReceiverDesign::color("raised", this);
    // With reduced transparency the raised colour is the single fill. Otherwise the material goes
    // down first and the raised colour is laid over it at 38 percent opacity; swapping the two
    // fills would change the tint.
    if (values_.reduceTransparency) {
        painter.fillPath(shape, raised);
    } else {
        painter.fillPath(shape, ReceiverMaterial::fill());
        QColor over = raised;
        over.setAlphaF(0.38f);
        painter.fillPath(shape, over);
    }
    // A faint white outline: 0.08 * 255 = 20.4, rounded to an alpha of 20.
    painter.setPen(QPen(QColor(255, 255, 255, static_cast<int>(std::lround(0.08 * 255))), 1));
    painter.setBrush(Qt::NoBrush);
    // A one-unit pen is centred on its path, so the rectangle moves in by half a unit to keep the
    // whole stroke inside the widget. The radius shrinks by the same half to stay parallel to the
    // fill's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

// Allocates the handle struct first because each builder dereferences firstParts_. The order of
// the calls is the order on screen. Optional rows are built too, and updateFirstScreen later hides
// or shows them.
void ReceiverTrayPanel::buildFirstScreen()
{
    firstParts_ = std::make_unique<FirstScreen>();
    auto* stack = new QVBoxLayout(first_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    buildFirstHeader(stack);
    buildFirstUpdateRow(stack);
    buildFirstHostCards(stack);
    buildFirstAppNotice(stack);
    buildFirstQuickCopy(stack);
}

// Header: the title block, a spacer, the control row.
void ReceiverTrayPanel::buildFirstHeader(QVBoxLayout* stack)
{
    auto& parts = *firstParts_;
    auto* header = new QWidget(first_);
    // A fixed height keeps the header the same size whether or not the preview caption is visible,
    // which the first screen's fixed base height relies on.
    header->setFixedHeight(66);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(10);
    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(2);
    auto* titleRowWidget = new QWidget(header);
    auto* titleRow = new QHBoxLayout(titleRowWidget);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(10);
    parts.heading = ReceiverKitText::label(QStringLiteral("연결된 채팅"), ReceiverDesign::font("title", 17, Weight::semibold),
                                           {.wrap = false}, titleRowWidget);
    parts.heading->setObjectName(QStringLiteral("movra-tray-heading"));
    KitBoundsMarker::attach(parts.heading, QStringLiteral("movra-tray-heading-bounds"));
    parts.devBadge = ReceiverKitText::label(QStringLiteral("DEV"), ReceiverDesign::font("small", 12, Weight::semibold),
                                            {.wrap = false}, titleRowWidget);
    parts.devBadge->setObjectName(QStringLiteral("movra-tray-dev-badge"));
    parts.devBadge->setAccessibleName(QStringLiteral("개발판"));
    titleRow->addWidget(parts.heading);
    titleRow->addWidget(parts.devBadge);
    KitBoundsMarker::attach(titleRowWidget, QStringLiteral("movra-tray-title-row-bounds"));
    // Together with the stretch after the caption this centres the title block vertically, with or
    // without the caption.
    titleBlock->addStretch(1);
    titleBlock->addWidget(titleRowWidget, 0, Qt::AlignLeft);
    parts.previewCaption = ReceiverKitText::label(QStringLiteral("미리보기"), ReceiverDesign::font("caption", 12),
                                                  {.color = "secondary", .wrap = false}, header);
    titleBlock->addWidget(parts.previewCaption, 0, Qt::AlignLeft);
    titleBlock->addStretch(1);
    headerRow->addLayout(titleBlock);
    headerRow->addStretch(1);

    auto* controls = new QWidget(header);
    auto* controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(2);
    // The closure is tested on each press. The toggle does not flip itself here; its look changes
    // when setValues brings a new paused value.
    parts.toggle = new ReceiverTrayHeaderButton(ReceiverTrayHeaderButton::Kind::toggle, [this] {
        if (closures_.toggleReceiving) closures_.toggleReceiving();
    }, controls);
    parts.toggle->setObjectName(QStringLiteral("movra-network-toggle"));
    KitBoundsMarker::attach(parts.toggle, QStringLiteral("movra-network-toggle-bounds"));
    parts.open = ReceiverTrayParts::headerIcon(controls, QStringLiteral("arrow.up.forward.app"),
                                               QStringLiteral("movra-open-app"),
                                               [this] { send(ReceiverTrayAction::of(ReceiverTrayAction::Kind::open)); });
    parts.settings = ReceiverTrayParts::headerIcon(controls, QStringLiteral("gearshape"),
                                                   QStringLiteral("movra-tray-settings"), [this] {
                                                       if (closures_.openReceiverSettings) closures_.openReceiverSettings();
                                                   });
    parts.quit = ReceiverTrayParts::headerIcon(controls, QStringLiteral("power"), QStringLiteral("movra-quit-completely"),
                                               [this] { send(ReceiverTrayAction::of(ReceiverTrayAction::Kind::quit)); });
    // The controls have different pointer types, and a braced list in a range loop needs one
    // common type, hence the casts to QWidget.
    for (QWidget* control : {static_cast<QWidget*>(parts.toggle), static_cast<QWidget*>(parts.open),
                             static_cast<QWidget*>(parts.settings), static_cast<QWidget*>(parts.quit)})
        controlRow->addWidget(control, 0, Qt::AlignVCenter);
    KitBoundsMarker::attach(controls, QStringLiteral("movra-tray-header-actions-bounds"));
    headerRow->addWidget(controls, 0, Qt::AlignVCenter);
    stack->addWidget(header);
}

// The update row.
void ReceiverTrayPanel::buildFirstUpdateRow(QVBoxLayout* stack)
{
    auto& parts = *firstParts_;
    // Built even when there is no update; visibility, title and enabled state are set in
    // updateFirstScreen.
    parts.update = new ReceiverTrayRowButton([this] { send(ReceiverTrayAction::of(ReceiverTrayAction::Kind::update)); },
                                             first_);
    parts.update->setObjectName(QStringLiteral("movra-tray-desktop-update"));
    {
        auto* row = ReceiverTrayParts::rowLayout(parts.update, 6);
        auto* symbol = new ReceiverTraySymbolView(QStringLiteral("arrow.down.circle"), 13, parts.update);
        symbol->setColor(ReceiverDesign::color("text", this));
        parts.updateTitle = new ReceiverTrayLine(ReceiverDesign::font("small", 13, Weight::semibold), 1, parts.update);
        row->addWidget(symbol);
        row->addWidget(parts.updateTitle, 1);
        row->addSpacing(6);
    }
    KitBoundsMarker::attach(parts.update, QStringLiteral("movra-tray-desktop-update-bounds"));
    stack->addWidget(parts.update);
}

// The host cards.
void ReceiverTrayPanel::buildFirstHostCards(QVBoxLayout* stack)
{
    auto& parts = *firstParts_;
    parts.cards = new QWidget(first_);
    parts.cards->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* cards = new QVBoxLayout(parts.cards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(8);
    // The row is a reference into firstParts_, so the handles assigned in the loop outlive it. The
    // host is captured by value in the callback, so each card reports its own host.
    for (auto host : {Host::codex, Host::claude}) {
        auto& row = host == Host::codex ? parts.codex : parts.claude;
        const QString raw = utf8(std::string(ReceiverConnectionWizard::rawValue(host)));
        row.button = new ReceiverTrayRowButton(
            [this, host] { send(ReceiverTrayAction::of(ReceiverTrayAction::Kind::card, host)); }, parts.cards);
        row.button->setCard(true);
        row.button->setObjectName(QStringLiteral("movra-host-") + raw);
        row.button->setMinimumHeight(56);
        // This local name hides the line-counting helper above for the rest of the loop body.
        auto* lines = new QVBoxLayout(row.button);
        lines->setContentsMargins(12, 0, 12, 0);
        lines->setSpacing(2);
        auto* top = new QHBoxLayout;
        top->setSpacing(8);
        auto* title = new ReceiverTrayLine(ReceiverDesign::font("label", 14.5, Weight::semibold), 1, row.button);
        title->setText(utf8(std::string(ReceiverConnectionWizard::title(host))));
        title->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The title does not change after this, so its width can be fixed once. The status label
        // does change and gets a new width on each update.
        title->setFixedWidth(title->sizeHint().width());
        KitBoundsMarker::attach(title, QStringLiteral("movra-host-title-") + raw);
        row.dot = new ReceiverTrayDot(row.button);
        row.label = new ReceiverTrayLine(ReceiverDesign::font("small", 13.5), 1, row.button);
        row.label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        KitBoundsMarker::attach(row.label, QStringLiteral("movra-host-status-") + raw);
        auto* chevron = new ReceiverTraySymbolView(QStringLiteral("chevron.right"), 10, row.button);
        top->addWidget(title);
        // Absorbs the free width, pushing the dot, status and chevron to the right edge.
        top->addStretch(1);
        top->addSpacing(6);
        top->addWidget(row.dot, 0, Qt::AlignVCenter);
        top->addWidget(row.label, 0, Qt::AlignVCenter);
        top->addWidget(chevron, 0, Qt::AlignVCenter);
        row.annotation = new ReceiverTrayLine(ReceiverDesign::font("caption", 12), 1, row.button);
        KitBoundsMarker::attach(row.annotation, QStringLiteral("movra-host-annotation-") + raw);
        lines->addStretch(1);
        lines->addLayout(top);
        lines->addWidget(row.annotation);
        lines->addStretch(1);
        KitBoundsMarker::attach(row.button, QStringLiteral("movra-host-bounds-") + raw);
        cards->addWidget(row.button);
    }
    stack->addWidget(parts.cards);
}

// The app notice row.
void ReceiverTrayPanel::buildFirstAppNotice(QVBoxLayout* stack)
{
    auto& parts = *firstParts_;
    // Pressing the notice sends the same open action as the header's open button.
    parts.appNotice = new ReceiverTrayRowButton([this] { send(ReceiverTrayAction::of(ReceiverTrayAction::Kind::open)); },
                                                first_);
    parts.appNotice->setObjectName(QStringLiteral("movra-app-session-notice"));
    {
        auto* row = ReceiverTrayParts::rowLayout(parts.appNotice, 6);
        parts.appNoticeText = new ReceiverTrayLine(ReceiverDesign::font("small", 13), 2, parts.appNotice);
        parts.appNoticeOpen = new ReceiverTrayLine(ReceiverDesign::font("small", 13, Weight::semibold), 1, parts.appNotice);
        // Fixed so that the notice text, which has the stretch factor, gives way first. Its width
        // is set later, once the text is known.
        parts.appNoticeOpen->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        row->addWidget(parts.appNoticeText, 1);
        row->addSpacing(6);
        row->addWidget(parts.appNoticeOpen);
    }
    KitBoundsMarker::attach(parts.appNotice, QStringLiteral("movra-app-session-notice-bounds"));
    stack->addWidget(parts.appNotice);
}

// The quick copy under its divider.
void ReceiverTrayPanel::buildFirstQuickCopy(QVBoxLayout* stack)
{
    auto& parts = *firstParts_;
    parts.divider = new ReceiverTrayParts::Divider(first_);
    stack->addWidget(parts.divider);
    // The purpose and hint come from values_ as it stands during construction. A purpose changed
    // later is passed in through setPurpose, and one picked by the user goes out through
    // purposeChanged.
    parts.quickCopy = new ReceiverQuickCopyPanel(
        values_.purpose,
        [this](ReceiverConnectionWizard::CopyPurpose purpose) {
            if (closures_.purposeChanged) closures_.purposeChanged(purpose);
        },
        std::nullopt, false, [this] { send(ReceiverTrayAction::of(ReceiverTrayAction::Kind::copy)); },
        utf8(values_.copyHint), first_);
    // Its hint line has room below it to give: it takes up the few points the
    // kit's controls need beyond the screen's fixed height.
    parts.quickCopy->setMinimumHeight(std::max(0, parts.quickCopy->minimumSizeHint().height() - 8));
    KitBoundsMarker::attach(parts.quickCopy, QStringLiteral("movra-tray-quick-copy-bounds"));
    stack->addWidget(parts.quickCopy);

    // The wizard button sends the help action rather than one of its own.
    parts.wizard = new ReceiverAction(utf8(values_.wizardTitle), std::nullopt, {.primary = true, .full = true},
                                      [this] { send(ReceiverTrayAction::of(ReceiverTrayAction::Kind::help)); }, first_);
    parts.wizard->setObjectName(QStringLiteral("movra-configure-with-wizard"));
    KitBoundsMarker::attach(parts.wizard, QStringLiteral("movra-tray-wizard-entry-bounds"));
    stack->addWidget(parts.wizard);
}

// Writes values_ into the existing widgets and creates none. setValues calls it after storing the
// values and before showing the screen, so the first screen is refreshed only while no detail host
// is selected.
void ReceiverTrayPanel::updateFirstScreen()
{
    auto& parts = *firstParts_;
    const auto& v = values_;
    const auto& snapshot = v.snapshot;

    // The login, with the inbox check notice on a second line when there is one.
    std::string headingHelp = snapshot.login;
    if (v.inboxCheckNotice) headingHelp += "\n" + *v.inboxCheckNotice;
    parts.heading->setToolTip(utf8(headingHelp));
    parts.devBadge->setVisible(v.environment == ReceiverHostPresentation::Environment::dev);
    parts.previewCaption->setVisible(v.preview);

    // The receiving toggle.
    parts.toggle->setVisible(v.showSettings);
    // paused has three states: true, false and not yet known. Only a known true counts as not
    // receiving, so an unknown state borrows the receiving texts, while the icon, colour and
    // enabled flag below mark it as unknown.
    const bool receiving = v.paused != std::optional<bool>(true);
    const auto presentation = ReceiverBackgroundToggle::presentation(receiving);
    parts.toggle->setSymbol(v.paused ? utf8(presentation.systemImage) : QStringLiteral("network"));
    parts.toggle->setText(utf8(presentation.title));
    // Must come after the symbol and text are set, since the size hint depends on them.
    parts.toggle->setFixedSize(parts.toggle->sizeHint());
    QColor toggleColor = ReceiverDesign::color("secondary", this);
    // An unknown state keeps the secondary colour. Once known, the accent tone becomes green and
    // any other tone red.
    if (v.paused)
        toggleColor = presentation.tone == ReceiverBackgroundToggle::Tone::accent ? QColor(52, 199, 89) : QColor(255, 69, 58);
    parts.toggle->setLabelColor(toggleColor);
    // Stays disabled until the paused state is known, since there would be no definite state to
    // switch from.
    parts.toggle->setEnabled(v.controlsEnabled && v.networkControlEnabled && v.paused.has_value());
    parts.toggle->setAccessibleName(utf8(presentation.accessibilityLabel));
    const bool anyReady = snapshot.codex.state == ReceiverHostPresentation::State::ready ||
                          snapshot.claude.state == ReceiverHostPresentation::State::ready;
    // The order decides: a known pause wins even if a host is ready, and a ready host wins over an
    // unknown pause state. With paused false and no host ready, the last text, for preparing, is
    // used.
    QString value = v.paused == std::optional<bool>(true) ? QStringLiteral("수신 일시 정지")
                    : anyReady                             ? QStringLiteral("수신 중")
                    : !v.paused                            ? QStringLiteral("수신 상태 확인 중")
                                                           : QStringLiteral("수신 준비 중");
    ReceiverKitText::setAccessibleValue(parts.toggle, value);
    std::vector<std::string> hint{presentation.accessibilityHint, snapshot.login};
    if (v.inboxCheckNotice) hint.push_back(*v.inboxCheckNotice);
    parts.toggle->setAccessibleDescription(utf8(joined(hint, " · ")));
    parts.toggle->setToolTip(utf8(presentation.accessibilityHint));

    ReceiverTrayParts::setIcon(parts.open, utf8(v.openTitle), v.controlsEnabled);
    parts.settings->setVisible(v.showSettings);
    ReceiverTrayParts::setIcon(parts.settings, utf8(v.settingsTitle), v.controlsEnabled);
    // Quit has its own flag, so it can stay usable while controlsEnabled has turned the other
    // header buttons off.
    ReceiverTrayParts::setIcon(parts.quit, utf8(v.quitTitle), v.quitEnabled);

    parts.update->setVisible(v.updateTitle.has_value());
    // Guards the dereference. With no title the row is hidden, so the old text left in it does not
    // show.
    if (v.updateTitle) {
        parts.updateTitle->setText(utf8(*v.updateTitle));
        parts.update->setAccessibleName(parts.updateTitle->text());
    }
    parts.update->setEnabled(v.controlsEnabled);

    for (const auto* row : {&snapshot.codex, &snapshot.claude}) {
        auto& widgets = row->host == Host::codex ? parts.codex : parts.claude;
        const std::string title(ReceiverConnectionWizard::title(row->host));
        // Checks are keyed by the host's raw name. A missing entry is normal and just leaves the
        // extra detail out of the accessible value and tooltip.
        const auto check = v.hostChecks.find(std::string(ReceiverConnectionWizard::rawValue(row->host)));
        const bool hasCheck = check != v.hostChecks.end();
        const QColor tone = ReceiverTrayParts::toneColor(row->tone(), this);
        widgets.dot->setColor(tone);
        widgets.label->setText(utf8(std::string(row->label())));
        widgets.label->setColor(tone);
        // The label has a fixed size policy, so its width is measured again after each text
        // change; otherwise a longer status would be cut.
        widgets.label->setFixedWidth(widgets.label->sizeHint().width());
        widgets.annotation->setText(utf8(row->annotation()));
        // Any pending count colours the annotation orange. For example, ended 1 is enough even
        // when attention is 0.
        const bool orange = row->attention > 0 || row->ended > 0 || row->legacyReconnect > 0;
        widgets.annotation->setColor(orange ? QColor(255, 159, 10) : ReceiverDesign::color("secondary", this));
        // A missing host is dimmed but not disabled, so its card still opens while controls are
        // enabled. The 1 restores full opacity when the host appears.
        ReceiverTrayParts::setOpacity(widgets.button, row->state == ReceiverHostPresentation::State::missing ? 0.58 : 1);
        widgets.button->setEnabled(v.controlsEnabled);
        widgets.button->setAccessibleName(utf8(title + ", " + std::string(row->label())));
        std::string accessibleValue = row->detail;
        if (hasCheck) accessibleValue += " · " + check->second.detail;
        ReceiverKitText::setAccessibleValue(widgets.button, utf8(accessibleValue));
        std::string help = title + " 자세히 보기 · " + row->annotation();
        if (hasCheck) help += "\n" + check->second.detail;
        widgets.button->setToolTip(utf8(help));
    }

    parts.appNotice->setVisible(snapshot.appNotice.has_value());
    // The texts are built only when a notice exists. The open title is set before its width is
    // measured, leaving the rest of the row to the notice.
    if (snapshot.appNotice) {
        parts.appNoticeText->setText(utf8(*snapshot.appNotice));
        parts.appNoticeOpen->setText(utf8(v.openTitle));
        parts.appNoticeOpen->setFixedWidth(parts.appNoticeOpen->sizeHint().width());
        parts.appNotice->setAccessibleName(utf8(*snapshot.appNotice + " · " + v.openTitle));
        parts.appNotice->setToolTip(utf8(*snapshot.appNotice +
                                       ". 누르면 모브라 앱을 엽니다. 모브라 앱이 다시 연결되면 수신이 이어집니다."));
    }
    parts.appNotice->setEnabled(v.controlsEnabled);

    // Compared first so that a refresh with the same purpose does not touch the panel.
    if (parts.quickCopy->purpose() != v.purpose) parts.quickCopy->setPurpose(v.purpose);
    parts.quickCopy->setNotice(v.notice ? std::optional<QString>(utf8(*v.notice)) : std::nullopt);
    parts.quickCopy->setCopyEnabled(v.copyEnabled);

    // As with the purpose, the title is set only when it differs.
    if (parts.wizard->text() != utf8(v.wizardTitle)) parts.wizard->setText(utf8(v.wizardTitle));
    parts.wizard->setEnabled(v.controlsEnabled);
}
