/*
 * Draws the connected-chats panel from a shared session and passes the user's clicks back to it. A
 * session change reaches rebuild, which discards the rows and makes those of the current page
 * again, while a timer only rewrites the ageing texts of rows already there. Refreshing,
 * expanding, paging and copying go to the session, not straight to the widgets. The expanded
 * card's text is sized in a loop: rebuild chooses full or paged text from the last measured height
 * of everything else, and a changed measurement asks for another rebuild.
 */
#include "receiver/connections/views/ReceiverConnectionListPanel.h"

#include "receiver/connections/ReceiverConnectionListTexts.h"
#include "receiver/connections/views/ReceiverHostStatisticsView.h"
#include "ui-kit/KitWindowButtons.h"
#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/ReceiverMaterial.h"
#include "ui-kit/ReceiverPageNavigation.h"
#include "ui-kit/ReceiverPagedText.h"
#include "ui-kit/KitCardWindow.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

using ReceiverKitText::utf8;

namespace Texts = ReceiverConnectionListTexts;
using Connection = ReceiverConnectionListSession::Connection;

namespace {

// The detail text box's width: the card less its padding and the expanded card's.
constexpr int textBoxWidth = ReceiverConnectionListPanel::width - 48 - 28;

// A rounded fill behind a row or its expanded card.
class Plate final : public QWidget {
public:
    Plate(double opacity, QWidget* parent) : QWidget(parent), opacity_(opacity) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = ReceiverDesign::color("control", this);
        // The opacity scales the alpha the colour already has, so a half-transparent colour at
        // 0.25 ends up at 0.125.
        fill.setAlphaF(static_cast<float>(static_cast<double>(fill.alphaF()) * opacity_));
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 12, 12);
        painter.fillPath(shape, fill);
    }

private:
    double opacity_;
};

class Chevron final : public QWidget {
public:
    Chevron(bool up, QWidget* parent) : QWidget(parent), up_(up) { setFixedSize(11, 11); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(ReceiverDesign::color("secondary", this), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // These are the heights of the outer ends and of the middle point. Since y grows
        // downwards, ends at 7.5 with the middle at 3.5 make a chevron that points up.
        const double top = up_ ? 7.5 : 3.5;
        const double bottom = up_ ? 3.5 : 7.5;
        const QPointF points[] = {{1.5, top}, {5.5, bottom}, {9.5, top}};
        painter.drawPolyline(points, 3);
    }

private:
    bool up_;
};

// The whole row is one button; its texts are children that let clicks through.
class RowButton final : public ReceiverPlainButton {
public:
    using ReceiverPlainButton::ReceiverPlainButton;

protected:
    // Left empty because the child labels and the chevron draw the row's content.
    void paintContent(QPainter&) override {}
};

} // namespace

std::optional<double> ReceiverConnectionListPanel::mainScreenVisibleHeight()
{
    if (const auto frame = KitCardWindow::mainScreenVisibleFrame()) return frame->height();
    return std::nullopt;
}

ReceiverConnectionListPanel::ReceiverConnectionListPanel(std::shared_ptr<ReceiverConnectionListSession> session,
                                                         VisibleHeight visibleHeight, Clock now, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), visibleHeight_(std::move(visibleHeight)), now_(std::move(now))
{
    setObjectName(QStringLiteral("movra-connections-panel"));
    setPalette(KitCardAppearance::darkPalette());
    setMaximumWidth(width);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 16, 24, 24);
    stack->setSpacing(12);

    auto* header = new QWidget(this);
    header->setFixedHeight(28);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    // Room for the window's own buttons, which the window places at the sides the desktop puts them.
    if (const int room = KitWindowButtons::room(KitWindowButtons::Side::left)) headerRow->addSpacing(room);
    title_ = new ReceiverFittedText(utf8(session_->title()),
                                    ReceiverDesign::font("label", 14.5, ReceiverDesign::Weight::semibold), 1, 0.85, header);
    title_->setObjectName(QStringLiteral("movra-connections-title"));
    ReceiverKitText::setColor(title_, "text");
    headerRow->addWidget(title_, 1);
    headerRow->addSpacing(4);
    refresh_ = new ReceiverAction(QStringLiteral("새로고침"), std::nullopt, {.quiet = true, .compact = true}, [this] {
        naturalTextHeight_ = 0;
        session_->refresh();
    }, header);
    refresh_->setObjectName(QStringLiteral("movra-connections-refresh"));
    refresh_->setFont(ReceiverDesign::font("small", 13.5));
    refresh_->setFixedHeight(28);
    headerRow->addWidget(refresh_);
    if (const int room = KitWindowButtons::room(KitWindowButtons::Side::right)) headerRow->addSpacing(room);
    KitBoundsMarker::attach(header);
    stack->addWidget(header);

    stack->addSpacing(12);
    auto* statusBlock = new QWidget(this);
    auto* statusStack = new QVBoxLayout(statusBlock);
    statusStack->setContentsMargins(0, 0, 0, 0);
    statusStack->setSpacing(4);
    overview_ = ReceiverKitText::label({}, ReceiverDesign::font("small", 13.5), {.color = "secondary", .wrap = true},
                                       statusBlock);
    overview_->setObjectName(QStringLiteral("movra-connections-overview"));
    statusStack->addWidget(overview_);
    statusRow_ = new QWidget(statusBlock);
    auto* statusLine = new QHBoxLayout(statusRow_);
    statusLine->setContentsMargins(0, 0, 0, 0);
    statusLine->setSpacing(8);
    auto* progress = new QProgressBar(statusRow_);
    // An equal minimum and maximum of 0 turn the bar into a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(16, 16);
    progress_ = progress;
    statusLine->addWidget(progress_, 0, Qt::AlignTop);
    status_ = ReceiverKitText::label({}, ReceiverDesign::font("small", 13.5), {.color = "secondary", .wrap = true},
                                     statusRow_);
    status_->setObjectName(QStringLiteral("movra-connections-status"));
    statusLine->addWidget(status_, 1);
    statusStack->addWidget(statusRow_);
    stack->addWidget(statusBlock);

    // Only a list for one host gets the statistics view; the list of all hosts has none, which is
    // why rebuild tests the pointer before using it.
    if (session_->snapshot().host) {
        statistics_ = new ReceiverHostStatisticsView(session_->statistics().value_or(ReceiverConnectionWizard::HostStatistics{}),
                                                     this);
        stack->addWidget(statistics_);
    }

    rows_ = new QWidget(this);
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(8);
    stack->addWidget(rows_);

    // The count of 1 is a placeholder; the rebuild at the end of the constructor sets the real
    // page and count.
    navigation_ = new ReceiverPageNavigation(0, 1, [this](int page) { session_->setPage(page); }, this);
    stack->addWidget(navigation_, 0, Qt::AlignHCenter);

    KitCardSizeReporter::attach(this, [this](double root, double body) { measured(root, body); });

    // Relative receipt times stay current while the panel is on screen; a hidden
    // panel wakes the app for nothing.
    clock_ = new QTimer(this);
    clock_->setObjectName(QStringLiteral("movra-connections-clock"));
    clock_->setInterval(std::chrono::seconds(30));
    connect(clock_, &QTimer::timeout, this, &ReceiverConnectionListPanel::refreshTimes);

    // The session is shared and can outlive the panel, so the handler holds a guarded pointer and
    // does nothing once the panel is gone.
    session_->setChangeHandler([panel = QPointer<ReceiverConnectionListPanel>(this)] {
        if (panel) panel->rebuild();
    });
    // Shows the state the session already holds, without waiting for its next change.
    rebuild();
}

ReceiverConnectionListPanel::~ReceiverConnectionListPanel()
{
    // Releases the session's only handler slot, since the session may go on publishing after this
    // panel.
    session_->setChangeHandler({});
}

std::int64_t ReceiverConnectionListPanel::now() const
{
    // An injected clock takes precedence; otherwise this is system time in milliseconds since the
    // epoch, the unit the receipt texts are given.
    if (now_) return now_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<QWidget*> ReceiverConnectionListPanel::rowButtons() const
{
    std::vector<QWidget*> buttons;
    // The search has to be recursive: each button sits inside its own plate, not directly under
    // rows_.
    for (auto* child : rows_->findChildren<QWidget*>()) {
        if (child->objectName().startsWith(QStringLiteral("movra-connection-row-"))) buttons.push_back(child);
    }
    return buttons;
}

void ReceiverConnectionListPanel::refreshTimes()
{
    // Only the texts that age: the rows stay, and with them the detail's page,
    // its selected text and the focus.
    const std::int64_t at = now();
    for (const auto& connection : session_->snapshot().connections) {
        auto* button = rows_->findChild<QWidget*>(QStringLiteral("movra-connection-row-%1").arg(connection.id));
        // The snapshot holds the rows of every page, but only those on the page shown have a
        // button.
        if (button == nullptr) continue;
        button->setAccessibleName(utf8(Texts::accessibilityLabel(*session_, connection, at)));
        // Finds the label by the object name that row() gives it, so the two names must stay the
        // same.
        if (auto* summary = button->findChild<QLabel*>(QStringLiteral("movra-connection-summary")))
            ReceiverKitText::setText(summary, summaryText(connection, at));
    }
}

void ReceiverConnectionListPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The timer stands still while the panel is hidden, so the texts may be old by now; without
    // this they would stay so until the first tick, 30 seconds later.
    refreshTimes();
    clock_->start();
}

void ReceiverConnectionListPanel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    clock_->stop();
}

QString ReceiverConnectionListPanel::summaryText(const Connection& connection, std::int64_t at) const
{
    // The label shows rich text, so both parts are escaped; a "<" in a description would otherwise
    // be read as markup.
    QString summary = utf8(session_->lastReceiptDescription(connection, at)).toHtmlEscaped();
    if (const auto attention = session_->attentionDescription(connection)) {
        // The attention part in semibold orange, then the receipt.
        summary = QStringLiteral("<span style=\"font-weight:600;color:#ff9f0a\">%1</span> · %2")
                      .arg(utf8(*attention).toHtmlEscaped(), summary);
    }
    return summary;
}

void ReceiverConnectionListPanel::rebuild()
{
    // A call that arrives while the rows are being replaced returns at once, so the layout is
    // never emptied halfway through filling it.
    if (rebuilding_) return;
    rebuilding_ = true;
    const auto& session = *session_;
    const auto& snapshot = session.snapshot();
    // A list read and a copy both count as busy: either one disables the refresh button.
    const bool busy = session.loading() || session.copying();
    const std::int64_t at = now();

    title_->setText(utf8(session.title()));
    refresh_->setEnabled(!busy);
    ReceiverKitText::setText(overview_, utf8(session.overview()));
    const auto status = Texts::statusText(session);
    statusRow_->setVisible(status.has_value());
    progress_->setVisible(busy);
    ReceiverKitText::setText(status_, utf8(status.value_or("")));
    if (statistics_) statistics_->setStatistics(session.statistics().value_or(ReceiverConnectionWizard::HostStatistics{}));

    // takeAt hands over the layout item, and deleting that item does not delete its widget, so
    // both are deleted here.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The height is asked for on each rebuild, so a changed screen can change the number of rows
    // to a page.
    const auto perPage = Texts::rowsPerPage(visibleHeight_ ? visibleHeight_() : std::nullopt);
    const auto pageCount = Texts::pages(snapshot.connections.size(), perPage);
    // Only the shown page is brought into range; the session's own page number stays as it is. The
    // navigation gets this value so that it agrees with the rows pageRows returns.
    const auto page = Texts::shownPage(snapshot.page, pageCount);
    for (const auto& connection : Texts::pageRows(snapshot.connections, snapshot.page, perPage)) {
        // With nothing expanded the optional is empty and equals no id, so each row is built
        // closed.
        QWidget* shown = row(connection, snapshot.expandedID == connection.id, at);
        rowsLayout_->addWidget(shown);
        // Shown now, not on the next turn of the loop, so the panel never draws or measures half a page.
        shown->show();
    }
    // A hidden widget takes no part in the layout, so an empty list leaves no gap with spacing
    // around it.
    rows_->setVisible(rowsLayout_->count() > 0);
    navigation_->setCount(static_cast<int>(pageCount));
    navigation_->setPage(static_cast<int>(page));
    navigation_->setVisible(pageCount >= 2);
    // Cleared before the window is fitted, so that a rebuild set off by the resizing runs in full
    // instead of being turned away above.
    rebuilding_ = false;
    updateGeometry();
    // The panel may also sit in another kind of window, or in none; the cast then gives null and
    // the fitting is skipped.
    if (auto* window = qobject_cast<KitCardWindow*>(this->window())) window->fitContent();
}

// Builds one row as a plate holding the button and, when expanded, the detail card below it. The
// card belongs to the plate and not to the button, so its own controls and selectable text still
// receive the mouse.
QWidget* ReceiverConnectionListPanel::row(const Connection& connection, bool expanded, std::int64_t at)
{
    auto* plate = new Plate(0.25, rows_);
    auto* column = new QVBoxLayout(plate);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* button = new RowButton(plate);
    button->setObjectName(QStringLiteral("movra-connection-row-%1").arg(connection.id));
    button->setMinimumHeight(44);
    button->setFocusRadius(12);
    button->setAccessibleName(utf8(Texts::accessibilityLabel(*session_, connection, at)));
    ReceiverKitText::setAccessibleValue(button, expanded ? QStringLiteral("펼침") : QStringLiteral("접힘"));
    // The id is copied for the click handler because the reference points into the page's
    // temporary vector, which is gone once rebuild ends.
    const std::int64_t id = connection.id;
    connect(button, &QAbstractButton::clicked, this, [this, id] {
        naturalTextHeight_ = 0;
        session_->toggle(id);
    });
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(12, 6, 12, 6);
    line->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = ReceiverKitText::label(utf8(Texts::rowTitle(connection)),
                                         ReceiverDesign::font("label", 14.5, ReceiverDesign::Weight::medium),
                                         {.color = "text", .wrap = expanded}, button);
    title->setObjectName(QStringLiteral("movra-connection-title"));
    texts->addWidget(title);
    auto* summaryLabel = ReceiverKitText::label(summaryText(connection, at), ReceiverDesign::font("caption", 12),
                                                {.color = "secondary", .wrap = false}, button);
    summaryLabel->setTextFormat(Qt::RichText);
    // refreshTimes looks the label up by this name to renew the receipt time.
    summaryLabel->setObjectName(QStringLiteral("movra-connection-summary"));
    texts->addWidget(summaryLabel);
    line->addLayout(texts, 1);
    line->addSpacing(8);
    auto* channels = ReceiverKitText::label(utf8(Texts::channelSummary(connection)), ReceiverDesign::font("caption", 12),
                                            {.color = "secondary", .wrap = expanded}, button);
    channels->setObjectName(QStringLiteral("movra-connection-channels"));
    // Together with the minimum below, a text 90 wide lets the label range from 91 to 150, while
    // one 260 wide fixes it at 150.
    channels->setMaximumWidth(150);
    // A short summary keeps its one line; only one wider than 150 points wraps when expanded.
    channels->setMinimumWidth(std::min(150, channels->fontMetrics().horizontalAdvance(channels->text()) + 1));
    channels->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(channels);
    line->addWidget(new Chevron(expanded, button), 0, Qt::AlignVCenter);
    // This has to come after the last child is added, the chevron included; a child added later
    // would catch clicks meant for the button.
    for (auto* child : button->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(button);
    if (expanded) column->addWidget(expandedCard(connection, plate));
    return plate;
}

QWidget* ReceiverConnectionListPanel::expandedCard(const Connection& connection, QWidget* parent)
{
    const auto& snapshot = session_->snapshot();
    auto* card = new Plate(0.45, parent);
    card->setObjectName(QStringLiteral("movra-connection-detail"));
    auto* column = new QVBoxLayout(card);
    // These side margins make up the 28 that textBoxWidth subtracts, as the panel's two margins of
    // 24 make up its 48. Changing either one alone would measure the text at a width it is not
    // shown in.
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    const QString text = utf8(Texts::detailText(*session_, connection, snapshot.responsibilityPage));
    const QFont font = ReceiverDesign::font("small", 13.5);
    // Measures the text as wrapped to the box's width; the height of 100000 is just room enough
    // not to limit the result.
    naturalTextHeight_ =
        QFontMetrics(font).boundingRect(QRect(0, 0, textBoxWidth, 100000), Qt::TextWordWrap, text).height();
    // nonTextHeight_ comes from an earlier layout pass. If this card changes it, measured() stores
    // the new value and has the choice below made again.
    const double largest = Texts::largestTextHeight(visibleHeight_ ? visibleHeight_() : std::nullopt, nonTextHeight_);
    auto* box = new QWidget(card);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    // One point of tolerance keeps a text that exceeds the limit by a rounding difference from
    // being split into pages.
    if (naturalTextHeight_ <= largest + 1) {
        auto* full = ReceiverKitText::label(text, font, {.color = "secondary", .wrap = true, .selectable = true}, box);
        full->setObjectName(QStringLiteral("movra-connection-detail-text"));
        boxLayout->addWidget(full);
    } else {
        auto* paged = new ReceiverPagedText(text, {}, largest, box);
        paged->setObjectName(QStringLiteral("movra-connection-detail-pages"));
        boxLayout->addWidget(paged);
    }
    // The box is marked as the body whichever of the two text widgets it holds, so measured() can
    // take its height off the whole.
    KitBoundsMarker::attach(box, QString::fromLatin1(KitCardSizeView::bodyIdentifier));
    column->addWidget(box);

    const auto roles = static_cast<int>(connection.responsibilities.size());
    // A single responsibility needs no pager. The page is capped the way detailText caps it, so
    // pager and text agree: page 4 of 3 roles shows the last, index 2.
    if (roles >= 2) {
        auto* pages = new ReceiverPageNavigation(
            static_cast<int>(std::min<std::int64_t>(snapshot.responsibilityPage, roles - 1)), roles,
            [this](int page) { session_->setResponsibilityPage(page); }, card);
        pages->setAccessibleName(QStringLiteral("연결 채널 페이지"));
        pages->setObjectName(QStringLiteral("movra-connection-roles"));
        column->addWidget(pages, 0, Qt::AlignLeft);
    }
    // There are three outcomes: a copy button when a title exists, a note when the row has no
    // inbox, and neither when there is an inbox but the endpoint is absent or has no environment
    // name.
    if (const auto title = Texts::copyTitle(*session_, connection)) {
        auto* copy = new ReceiverAction(utf8(*title), std::nullopt, {.quiet = true, .compact = true},
                                        [this, connection] { session_->copyConnect(connection); }, card);
        copy->setObjectName(QStringLiteral("movra-connection-copy"));
        copy->setToolTip(QString::fromUtf8(Texts::copyHelp));
        // Evaluated once, when the card is built; the button follows later changes because each
        // one the session publishes builds the card again.
        copy->setEnabled(!session_->loading() && !session_->copying());
        column->addWidget(copy, 0, Qt::AlignLeft);
    } else if (!connection.inbox) {
        auto* note = ReceiverKitText::label(QString::fromUtf8(Texts::noInboxText), ReceiverDesign::font("caption", 12),
                                            {.color = "secondary", .wrap = true}, card);
        note->setObjectName(QStringLiteral("movra-connection-no-inbox"));
        column->addWidget(note);
    }
    return card;
}

// Takes the heights of the whole panel and of the marked text box, and keeps the difference as the
// space everything else needs.
void ReceiverConnectionListPanel::measured(double root, double body)
{
    // Without a body height there is nothing to subtract, so the last known value is kept.
    if (body <= 0) return;
    // Rounded up so the rest of the panel is not counted too small: 700.2 less 300 gives 401.
    const double next = std::ceil(root - body);
    // The rebuild below leads to another measurement. One that gives the same number stops here,
    // which ends the cycle.
    if (std::abs(next - nonTextHeight_) <= 0.5) return;
    nonTextHeight_ = next;
    // The largest text height depends on it; a text near the limit is decided again.
    QTimer::singleShot(0, this, &ReceiverConnectionListPanel::rebuild);
}

void ReceiverConnectionListPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = ReceiverDesign::metric("dialogRadius", 24);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(shape, ReceiverMaterial::fill());
    // The raised colour goes over the material fill at 38 percent of its own alpha, so the
    // material still shows through.
    QColor raised = ReceiverDesign::color("raised", this);
    raised.setAlphaF(raised.alphaF() * 0.38f);
    painter.fillPath(shape, raised);
    // The outline is white at 6 percent: 0.06 * 255 is 15.3, rounded to an alpha of 15.
    painter.setPen(QPen(QColor(255, 255, 255, static_cast<int>(std::lround(0.06 * 255))), 1));
    painter.drawPath(QPainterPath(shape).translated(0, 0));
}
