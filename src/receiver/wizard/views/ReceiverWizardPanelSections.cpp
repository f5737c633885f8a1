/*
 * Builds the parts of a wizard card's body: choices, action buttons, the command with its copy
 * button, chat profiles, the summary and a busy mark. The container widgets are built once and
 * then filled by apply, which keeps child widgets where it can and retires the rest. One action
 * callback is handed down from container to child, and a press sends whatever action the child
 * holds at that moment. For paged display, apply must run before showPage, because showPage
 * measures and hides the widgets that apply left behind. Fonts and paddings are shared between
 * measuring and painting, so the two have to change together.
 */
#include "receiver/wizard/views/ReceiverWizardPanelSections.h"

#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverSymbol.h"
#include "ui-kit/KitTextMeasure.h"
#include "ui-kit/KitCardStyle.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace ReceiverWizardSections {

// Takes a widget out of its parent's layout and hides it at once, but lets the event loop delete
// it. A record can therefore replace a button while that button's own clicked signal is still
// being delivered.
void retire(QWidget* widget)
{
    // Without the removal, the layout would keep an item for the widget until the deferred
    // deletion runs.
    if (QWidget* parent = widget->parentWidget(); parent && parent->layout()) parent->layout()->removeWidget(widget);
    widget->hide();
    widget->deleteLater();
}

ReceiverAction* quietButton(const QString& title, std::function<void()> pressed, QWidget* parent)
{
    auto* button = new ReceiverAction(title, std::nullopt, {.primary = false, .quiet = true, .full = false, .compact = true},
                                      std::move(pressed), parent);
    button->setVisible(true);
    return button;
}

// The layout is installed on `owner` by its constructor, so `owner` must not have a layout yet.
QVBoxLayout* column(QWidget* owner, int spacing, QMargins margins)
{
    auto* layout = new QVBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins);
    return layout;
}

} // namespace ReceiverWizardSections

using namespace ReceiverWizardSections;
namespace Layout = ReceiverWizardPanelLayout;

namespace {

using Weight = ReceiverDesign::Weight;

// Multiplies the alpha the colour already has instead of replacing it: a colour at 0.5 with
// opacity 0.5 ends at 0.25.
QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(static_cast<float>(static_cast<double>(color.alphaF()) * opacity));
    return color;
}

// Widgets are shown explicitly: a widget that was never shown counts as hidden in
// its parent's layout, and the panel measures contents it does not show.
template <typename W>
W* shown(W* widget)
{
    widget->setVisible(true);
    return widget;
}

// Always explicit, so a widget hidden before its parent was first shown stays hidden.
void setShown(QWidget* widget, bool visible)
{
    widget->setVisible(visible);
}

QLabel* text(QWidget* parent, const QString& value, const QFont& font, std::string_view color, bool selectable = false)
{
    return shown(ReceiverKitText::label(value, font, {.color = color, .wrap = true, .selectable = selectable}, parent));
}

} // namespace

ReceiverWizardBox::ReceiverWizardBox(double opacity, double radius, QWidget* parent)
    : QWidget(parent), opacity_(opacity), radius_(radius)
{
}

void ReceiverWizardBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius_, radius_);
    // The colour is looked up on each paint and not stored, so a changed palette shows at the next
    // repaint.
    painter.fillPath(shape, withOpacity(ReceiverDesign::color("control", this), opacity_));
}

// Eight steps of 80 ms make one turn in 640 ms. The timer is only set up here; the show event
// starts it.
ReceiverWizardBusyIndicator::ReceiverWizardBusyIndicator(QWidget* parent) : QWidget(parent), timer_(new QTimer(this))
{
    setFixedSize(16, 16);
    setAccessibleName(QStringLiteral("진행 중"));
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % 8;
        QWidget::update();
    });
}

void ReceiverWizardBusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPointF centre = QRectF(rect()).center();
    QColor color = ReceiverDesign::color("secondary", this);
    for (int i = 0; i < 8; ++i) {
        // Spoke 0 points straight up, because y grows downwards and -cos(0) is -1. Spoke 2, at 90
        // degrees, gives (1, 0) and points right, so the numbering runs clockwise.
        double angle = (i * 45.0) * M_PI / 180.0;
        QPointF direction(std::sin(angle), -std::cos(angle));
        // Adding 8 keeps the remainder from going negative: with phase_ 3, spoke 2 gives 7 and not
        // -1. Spoke 3 then has fade 0 and full opacity, while spoke 2 has fade 7/8 and an opacity
        // of about 0.34.
        double fade = ((i - phase_ + 8) % 8) / 8.0;
        painter.setPen(QPen(withOpacity(color, 0.25 + 0.75 * (1 - fade)), 1.6, Qt::SolidLine, Qt::RoundCap));
        // The outer end lies 7 points from the centre and the round cap adds half the pen, 0.8, so
        // the 7.8 total stays inside the 8 points available on each side.
        painter.drawLine(centre + direction * 3.5, centre + direction * 7);
    }
}

// Qt also sends show and hide events when an ancestor is shown or hidden, so the timer runs only
// while the mark can be seen and a hidden mark causes no wake-ups.
void ReceiverWizardBusyIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    timer_->start();
}

void ReceiverWizardBusyIndicator::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    timer_->stop();
}

// Choice -------------------------------------------------------------------

namespace {

// Used by textWidth, heightForWidth and paintContent alike. A value changed in just one of them
// would make the text overflow the box or sit off centre.
constexpr double choicePaddingX = 13;
constexpr double choicePaddingY = 12;
constexpr double choiceSymbol = 16;

QFont choiceTitleFont() { return ReceiverDesign::font("label", 14.5, Weight::medium); }
QFont choiceSubtitleFont() { return ReceiverDesign::font("small", 13.5); }

} // namespace

ReceiverWizardChoice::ReceiverWizardChoice(ActionSink sink, QWidget* parent)
    : ReceiverPlainButton(parent), sink_(std::move(sink))
{
    setFocusRadius(ReceiverDesign::metric("rowRadius", 12));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Layouts ask for heightForWidth only when the size policy announces it; without this flag a
    // wrapped title would get the height meant for the hint's width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Reads control_ at the time of the press, so setControl can swap the action without
    // connecting again.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (sink_) sink_(control_.action);
    });
}

// Takes over a new control while the widget, and with it focus and hover, stays. Needed before the
// first press or measurement, since both read control_.
void ReceiverWizardChoice::setControl(const Control& control, bool aiStep)
{
    // Has to be worked out before control_ and aiStep_ are overwritten. Only these values affect
    // the height; a change of selection or enabled state just needs a repaint.
    bool sizeChanged = control.title != control_.title || control.subtitle != control_.subtitle || aiStep != aiStep_;
    control_ = control;
    aiStep_ = aiStep;
    setEnabled(control.enabled);
    QString title = utf8(control.title);
    if (accessibleName() != title) setAccessibleName(title);
    // Set once, from the first control. A choice is reused for a control with the same identifier,
    // so the name keeps matching.
    if (objectName().isEmpty()) setObjectName(QStringLiteral("movra-wizard-choice-") + utf8(control.id()));
    ReceiverKitText::setAccessibleValue(this, utf8(Layout::selectionValue(control.selected)));
    if (sizeChanged) updateGeometry();
    QWidget::update();
}

// Width left for text after the side paddings, an 8-point gap and the mark: 240 gives 240 - 26 - 8
// - 16 = 190. The floor of 1 keeps the measured width positive in a very narrow widget.
double ReceiverWizardChoice::textWidth(double width) const
{
    return std::max(1.0, width - 2 * choicePaddingX - 8 - choiceSymbol);
}

// Adds title, a 3-point gap, subtitle and vertical padding, then applies the step's minimum. An
// 18-point title alone needs 18 + 24 = 42 and becomes 44, or 60 at the AI step; with a 17-point
// subtitle it needs 62 and keeps that at either step.
int ReceiverWizardChoice::heightForWidth(int width) const
{
    double inner = textWidth(width);
    double height = KitTextMeasure::Layout(utf8(control_.title), choiceTitleFont(), inner).height();
    if (control_.subtitle) {
        height += 3 + KitTextMeasure::Layout(utf8(*control_.subtitle), choiceSubtitleFont(), inner).height();
    }
    double minimum = aiStep_ ? 60 : 44;
    return static_cast<int>(std::ceil(std::max(minimum, height + 2 * choicePaddingY)));
}

// The 240 is just a starting width; a layout that honours height-for-width asks again with the
// real one.
QSize ReceiverWizardChoice::sizeHint() const
{
    return QSize(240, heightForWidth(240));
}

// Repeats the measuring of heightForWidth with the same fonts, gap and text width, so the drawn
// lines fit the height the layout granted.
void ReceiverWizardChoice::paintContent(QPainter& painter)
{
    double radius = ReceiverDesign::metric("rowRadius", 12);
    // The half-point inset keeps the 1-point outline, which is centred on the path, inside the
    // widget instead of cutting off its outer half.
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    painter.fillPath(shape, withOpacity(ReceiverDesign::color("control", this), 0.5));
    // Selection shows in the outline too: alpha 64 of 255 when selected, 15 when not.
    painter.setPen(QPen(QColor(255, 255, 255, static_cast<int>(std::lround(255 * (control_.selected ? 0.25 : 0.06)))), 1));
    painter.drawPath(shape);

    double inner = textWidth(width());
    KitTextMeasure::Layout title(utf8(control_.title), choiceTitleFont(), inner);
    std::optional<KitTextMeasure::Layout> subtitle;
    double height = title.height();
    if (control_.subtitle) {
        subtitle.emplace(utf8(*control_.subtitle), choiceSubtitleFont(), inner);
        height += 3 + subtitle->height();
    }
    // When the minimum height exceeds what the text needs, the rest is split evenly: an 18-point
    // title in a 60-point box starts at 21.
    double top = (this->height() - height) / 2;
    painter.setPen(ReceiverDesign::color("text", this));
    title.draw(painter, QPointF(choicePaddingX, top));
    if (subtitle) {
        painter.setPen(ReceiverDesign::color("secondary", this));
        subtitle->draw(painter, QPointF(choicePaddingX, top + title.height() + 3));
    }
    // Sits against the right padding. At width 240 it starts at 211 while the text column ends at
    // 13 + 190 = 203, which leaves the 8-point gap reserved in textWidth.
    QRectF mark(width() - choicePaddingX - choiceSymbol, (this->height() - choiceSymbol) / 2, choiceSymbol, choiceSymbol);
    if (control_.selected) {
        ReceiverSymbol::paint(painter, "checkmark.circle.fill", mark, ReceiverDesign::color("text", this));
    } else {
        ReceiverSymbol::paint(painter, "circle", mark, ReceiverDesign::color("secondary", this));
    }
}

// Invocation selector -------------------------------------------------------

ReceiverInvocationSelector::ReceiverInvocationSelector(ActionSink sink, QWidget* parent)
    : ReceiverPlainButton(parent), sink_(std::move(sink))
{
    setObjectName(QStringLiteral("movra-wizard-invocation-selector"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumHeight(44);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (sink_) sink_(Action::selectInvocation(invocation_));
    });
}

// The invocation is stored on every call, even when the selection is unchanged, because a press
// sends the stored one and the selector may now serve another role.
void ReceiverInvocationSelector::setInvocation(const std::string& invocation, bool selected)
{
    invocation_ = invocation;
    // The empty-name test covers the first call: if `selected` equals the initial selected_, the
    // accessible name would otherwise never be set.
    if (selected != selected_ || accessibleName().isEmpty()) {
        selected_ = selected;
        setAccessibleName(utf8(Layout::selectorTitle(selected)));
        updateGeometry();
        QWidget::update();
    }
    ReceiverKitText::setAccessibleValue(this, utf8(Layout::selectionValue(selected)));
}

// Mark 16, gap 6, the title and 2 points of slack: a title 80.4 wide gives ceil(102.4) + 2 = 105.
// The huge layout width keeps the title from wrapping while it is measured.
QSize ReceiverInvocationSelector::sizeHint() const
{
    KitTextMeasure::Layout title(utf8(Layout::selectorTitle(selected_)), ReceiverDesign::font("small", 13.5), 1e6);
    return QSize(static_cast<int>(std::ceil(16 + 6 + title.naturalWidth())) + 2, 44);
}

void ReceiverInvocationSelector::paintContent(QPainter& painter)
{
    QFont font = ReceiverDesign::font("small", 13.5);
    QColor color = ReceiverDesign::color("text", this);
    QRectF mark(0, (height() - 16) / 2.0, 16, 16);
    ReceiverSymbol::paint(painter, selected_ ? "checkmark.circle.fill" : "circle", mark, color);
    // 22 is the 16-point mark plus the 6-point gap, the same sum as in sizeHint. A selector 105
    // wide leaves 83 for the 80.4-point title.
    KitTextMeasure::Layout title(utf8(Layout::selectorTitle(selected_)), font, std::max(1, width() - 22));
    painter.setPen(color);
    title.draw(painter, QPointF(22, (height() - title.height(1)) / 2), 1);
}

// Choices and actions -------------------------------------------------------

ReceiverWizardChoicesAndActions::ReceiverWizardChoicesAndActions(ActionSink sink, bool withCommand, QWidget* parent)
    : QWidget(parent), sink_(std::move(sink))
{
    auto* layout = column(this, 12);
    // The guide contents pass false because they show a command card of their own. Without a card,
    // command_ is null, so the code below tests it before use.
    if (withCommand) {
        command_ = new ReceiverWizardCommandCard(sink_, this);
        layout->addWidget(command_);
    }
    choiceRow_ = shown(new QWidget(this));
    choiceLayout_ = new QBoxLayout(QBoxLayout::LeftToRight, choiceRow_);
    choiceLayout_->setContentsMargins(0, 0, 0, 0);
    grid_ = shown(new QWidget(this));
    gridLayout_ = new QGridLayout(grid_);
    gridLayout_->setContentsMargins(0, 0, 0, 0);
    gridLayout_->setVerticalSpacing(4);
    gridLayout_->setHorizontalSpacing(8);
    // Equal stretch splits the width in halves, so second-column buttons line up from row to row
    // whatever the titles' lengths.
    gridLayout_->setColumnStretch(0, 1);
    gridLayout_->setColumnStretch(1, 1);
    layout->addWidget(choiceRow_);
    layout->addWidget(grid_);
}

// Brings the section in line with a new record and lays out everything it has. A host that shows
// pages calls showPage afterwards to hide what is not on the current page.
void ReceiverWizardChoicesAndActions::apply(const Panel& panel, const std::vector<Control>& actions)
{
    bool aiStep = panel.step == ReceiverConnectionWizard::Step::ai;
    aiStep_ = aiStep;
    // Remembered apart from the card's visibility, because showPage also hides a command that
    // exists but belongs to another page.
    hasCommand_ = command_ && panel.command;
    if (command_) command_->apply(panel.command);

    // Choices: matched by identifier in order, so two choices of one case keep their widgets.
    std::vector<std::string> previousKeys;
    for (auto* choice : choices_) previousKeys.emplace_back(choice->control().id());
    std::vector<std::string> nextKeys;
    for (const auto& control : panel.choices) nextKeys.emplace_back(control.id());
    // Each entry holds the index of the old widget to keep, or nothing. With old choices a, b and
    // the result {1, none}, b's widget moves to the front, a new one follows it and a is retired.
    auto reused = Layout::reuse(previousKeys, nextKeys);
    std::vector<ReceiverWizardChoice*> choices;
    std::vector<bool> kept(choices_.size(), false);
    for (std::size_t i = 0; i < panel.choices.size(); ++i) {
        ReceiverWizardChoice* choice = nullptr;
        if (reused[i]) {
            choice = choices_[*reused[i]];
            kept[*reused[i]] = true;
        } else {
            choice = shown(new ReceiverWizardChoice(sink_, choiceRow_));
        }
        choice->setControl(panel.choices[i], aiStep);
        choices.push_back(choice);
    }
    // Must run while choices_ still holds the old list, since `kept` is indexed by old positions.
    for (std::size_t i = 0; i < choices_.size(); ++i) {
        if (!kept[i]) retire(choices_[i]);
    }
    choices_ = std::move(choices);
    while (choiceLayout_->count() > 0) delete choiceLayout_->takeAt(0);
    choiceLayout_->setDirection(aiStep ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    choiceLayout_->setSpacing(aiStep ? 2 : 6);
    // Emptying the layout deleted only its items, not the widgets, so kept choices can be added
    // again in the new order. The equal stretch gives them equal shares.
    for (auto* choice : choices_) choiceLayout_->addWidget(choice, 1);
    setShown(choiceRow_, !choices_.empty());

    // Body actions: the same matching; each button sends its current control's action.
    std::vector<std::string> previousActionKeys;
    // The old identifiers come from actionControls_, which runs parallel to actions_. They must be
    // read before the new controls are stored below.
    for (const auto& control : actionControls_) previousActionKeys.emplace_back(control.id());
    std::vector<std::string> nextActionKeys;
    for (const auto& control : actions) nextActionKeys.emplace_back(control.id());
    auto reusedActions = Layout::reuse(previousActionKeys, nextActionKeys);
    std::vector<ReceiverAction*> buttons;
    std::vector<bool> keptButtons(actions_.size(), false);
    actionControls_ = actions;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        ReceiverAction* button = nullptr;
        if (reusedActions[i]) {
            button = actions_[*reusedActions[i]];
            keptButtons[*reusedActions[i]] = true;
        } else {
            button = quietButton(QString(), {}, grid_);
        }
        std::size_t index = i;
        // A kept button may have moved to another index. Without dropping its old connection, one
        // press would send two actions, the old index's as well as the new one's.
        button->disconnect(this);
        connect(button, &QAbstractButton::clicked, this, [this, index] {
            // Looks the control up at press time, so the action is the current record's. The
            // bounds test covers a list that has become shorter than the captured index.
            if (index < actionControls_.size() && sink_) sink_(actionControls_[index].action);
        });
        QString title = utf8(actions[i].title);
        if (button->text() != title) {
            button->setText(title);
            button->updateGeometry();
        }
        button->setEnabled(actions[i].enabled);
        button->setObjectName(QStringLiteral("movra-wizard-") + utf8(actions[i].id()));
        buttons.push_back(button);
    }
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        if (!keptButtons[i]) retire(actions_[i]);
    }
    actions_ = std::move(buttons);
    // A button's place depends on the whole list, so the grid is filled again even if no button
    // was added or retired.
    placeActions({actions_.begin(), actions_.end()});
    setShown(grid_, !actions_.empty());
    empty_ = choices_.empty() && actions_.empty() && !hasCommand_;
}

// Fills the grid row by row with `shownButtons`; the other buttons are hidden.
void ReceiverWizardChoicesAndActions::placeActions(const std::vector<QWidget*>& shownButtons)
{
    while (gridLayout_->count() > 0) delete gridLayout_->takeAt(0);
    // Every button gets its visibility set, so one left out of the grid cannot linger at its old
    // position.
    for (auto* button : actions_) {
        bool shownHere = std::find(shownButtons.begin(), shownButtons.end(), button) != shownButtons.end();
        setShown(button, shownHere);
    }
    for (std::size_t i = 0; i < shownButtons.size(); ++i) {
        // Two buttons to a row: indexes 0, 1, 2 land in (0,0), (0,1) and (1,0), so an odd count
        // leaves the last row half filled.
        gridLayout_->addWidget(shownButtons[i], static_cast<int>(i / 2), static_cast<int>(i % 2), Qt::AlignLeft);
    }
}

// The parts a page is made of: the command, each choice at the AI step (else
// the row of choices), each row of the grid.
std::vector<ReceiverWizardChoicesAndActions::Part> ReceiverWizardChoicesAndActions::parts() const
{
    constexpr int width = static_cast<int>(Layout::bodyWidth);
    // Measures at the body width without needing the widget to be on screen: through its layout if
    // that depends on width, else through the widget's own height-for-width, else by the size
    // hint.
    auto heightOf = [](QWidget* widget) {
        if (QLayout* layout = widget->layout(); layout && layout->hasHeightForWidth()) {
            // Layouts cache their measurements; dropping the cache makes the result follow text
            // that has just changed.
            layout->invalidate();
            return static_cast<double>(layout->totalHeightForWidth(width));
        }
        // A negative height means the widget gives no answer for this width, which leads to the
        // size hint.
        int height = widget->hasHeightForWidth() ? widget->heightForWidth(width) : -1;
        return static_cast<double>(height >= 0 ? height : widget->sizeHint().height());
    };
    std::vector<Part> result;
    if (command_ && hasCommand_) result.push_back({{command_}, heightOf(command_)});
    // At the AI step the choices are stacked, so each may go to a different page. Otherwise they
    // stand side by side and must stay together as one part.
    if (aiStep_) {
        for (auto* choice : choices_) result.push_back({{choice}, heightOf(choice)});
    } else if (!choices_.empty()) {
        double tallest = 0;
        for (auto* choice : choices_) {
            tallest = std::max(tallest, heightOf(choice));
        }
        result.push_back({{choices_.begin(), choices_.end()}, tallest});
    }
    // Pairs the buttons just as placeActions does, so a page break never separates two neighbours:
    // three actions become the parts {0, 1} and {2}. A row is as tall as its taller button.
    for (std::size_t i = 0; i < actions_.size(); i += 2) {
        Part row{{actions_[i]}, heightOf(actions_[i])};
        if (i + 1 < actions_.size()) {
            row.widgets.push_back(actions_[i + 1]);
            row.height = std::max(row.height, heightOf(actions_[i + 1]));
        }
        result.push_back(std::move(row));
    }
    return result;
}

// Shows the given page and returns the number of pages, at least 1, for the caller's navigation.
// Without `room` there is a single page that holds everything. The heights are measured anew on
// each call, so the page count can change with the text.
int ReceiverWizardChoicesAndActions::showPage(std::optional<double> room, int page)
{
    auto all = parts();
    // Sections stand 12 points apart, rows of the grid 4: the larger keeps every page within its room.
    std::vector<double> heights;
    for (const auto& part : all) heights.push_back(part.height);
    std::vector<std::size_t> starts = room ? Layout::columnPages(heights, 12, *room) : std::vector<std::size_t>{0};
    int count = std::max<int>(1, static_cast<int>(starts.size()));
    // A page number left over from a longer record falls back to the last page: with starts {0, 3}
    // and page 5, page 1 is shown, from part 3 to the end.
    std::size_t shown = static_cast<std::size_t>(std::clamp(page, 0, count - 1));
    // `starts` may be empty when there are no parts; the range then runs from 0 to 0 and the
    // section shows nothing.
    std::size_t first = starts.empty() ? 0 : starts[shown];
    std::size_t end = shown + 1 < starts.size() ? starts[shown + 1] : all.size();

    std::vector<QWidget*> visible;
    for (std::size_t i = first; i < end && i < all.size(); ++i) {
        visible.insert(visible.end(), all[i].widgets.begin(), all[i].widgets.end());
    }
    auto on = [&](QWidget* widget) { return std::find(visible.begin(), visible.end(), widget) != visible.end(); };
    if (command_) setShown(command_, hasCommand_ && on(command_));
    bool anyChoice = false;
    for (auto* choice : choices_) {
        setShown(choice, on(choice));
        anyChoice = anyChoice || on(choice);
    }
    // The row itself is hidden along with its choices, or the column would still keep spacing for
    // an empty row.
    setShown(choiceRow_, anyChoice);
    std::vector<QWidget*> buttons;
    for (auto* button : actions_) {
        if (on(button)) buttons.push_back(button);
    }
    // Only this page's buttons go in, starting again at row 0, so no empty rows remain from
    // earlier pages. The call also hides the others.
    placeActions(buttons);
    setShown(grid_, !buttons.empty());
    return count;
}

// Profile card --------------------------------------------------------------

ReceiverWizardProfileCard::ReceiverWizardProfileCard(ActionSink sink, QWidget* parent)
    : ReceiverWizardBox(0.5, 12, parent), sink_(std::move(sink))
{
    setObjectName(QStringLiteral("movra-wizard-profile"));
    auto* layout = column(this, 10, QMargins(14, 14, 14, 14));
    auto* header = shown(new QWidget(this));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    auto* names = shown(new QWidget(header));
    auto* namesColumn = column(names, 3);
    title_ = text(names, QString(), ReceiverDesign::font("body", 15, Weight::medium), "text");
    account_ = text(names, QString(), ReceiverDesign::font("small", 13.5), "secondary");
    namesColumn->addWidget(title_);
    namesColumn->addWidget(account_);
    host_ = shown(ReceiverKitText::label(QString(), ReceiverDesign::font("caption", 12), {.color = "secondary", .wrap = false}, header));
    // The names take all spare width and wrap, while the host label, which does not wrap, keeps
    // its natural width at the right.
    headerRow->addWidget(names, 1, Qt::AlignTop);
    headerRow->addSpacing(4);
    headerRow->addWidget(host_, 0, Qt::AlignTop);
    receiving_ = text(this, QString(), ReceiverDesign::font("caption", 12), "secondary");
    noRoles_ = text(this, utf8(Layout::noResponsibilities), ReceiverDesign::font("small", 13.5), "secondary");
    layout->addWidget(header);
    layout->addWidget(receiving_);
    auto* blocks = shown(new QWidget(this));
    blocksLayout_ = column(blocks, 10);
    layout->addWidget(blocks);
    layout->addWidget(noRoles_);
}

// One selector per role in role order, including hidden ones whose role has no invocation.
std::vector<ReceiverInvocationSelector*> ReceiverWizardProfileCard::selectors() const
{
    std::vector<ReceiverInvocationSelector*> result;
    for (const auto& block : blocks_) result.push_back(block.selector);
    return result;
}

// Fills the card for one chat. Role blocks are matched by position and not by identity, which
// works because each block's texts, invocation and visibility are set again below.
void ReceiverWizardProfileCard::apply(const Connection& connection, const std::optional<std::string>& selected)
{
    ReceiverKitText::setText(title_, utf8(Layout::profileTitle(connection)));
    ReceiverKitText::setText(account_, utf8(Layout::profileAccountName(connection)));
    ReceiverKitText::setText(host_, utf8(ReceiverConnectionWizard::title(connection.host)));
    ReceiverKitText::setText(receiving_, utf8(Layout::receivingText(connection)));

    // Blocks follow the roles by position.
    const auto& roles = connection.responsibilities;
    // Surplus blocks go from the end: three blocks for one role retire the last two, and the first
    // is filled again.
    while (blocks_.size() > roles.size()) {
        retire(blocks_.back().widget);
        blocks_.pop_back();
    }
    while (blocks_.size() < roles.size()) {
        Block block{};
        block.widget = shown(new QWidget(blocksLayout_->parentWidget()));
        // 4 points above each block beyond the card's spacing.
        auto* layout = column(block.widget, 5, QMargins(0, 4, 0, 0));
        block.heading = text(block.widget, QString(), ReceiverDesign::font("small", 13.5, Weight::medium), "text");
        block.description = text(block.widget, QString(), ReceiverDesign::font("small", 13.5), "secondary");
        block.selector = shown(new ReceiverInvocationSelector(sink_, block.widget));
        block.note = text(block.widget, QString(), ReceiverDesign::font("caption", 12), "secondary");
        layout->addWidget(block.heading);
        layout->addWidget(block.description);
        layout->addWidget(block.selector, 0, Qt::AlignLeft);
        layout->addWidget(block.note);
        blocksLayout_->addWidget(block.widget);
        blocks_.push_back(block);
    }
    for (std::size_t i = 0; i < roles.size(); ++i) {
        const auto& role = roles[i];
        Block& block = blocks_[i];
        ReceiverKitText::setText(block.heading, utf8(Layout::responsibilityHeading(role)));
        ReceiverKitText::setText(block.description, utf8(role.description));
        auto invocation = connection.invocation(role);
        // Compares two optionals. The invocation has a value here, so with nothing selected the
        // result is false. A role without one gets a note instead, and the selector, hidden below,
        // keeps its old invocation out of reach of a press.
        if (invocation) block.selector->setInvocation(*invocation, selected == invocation);
        else ReceiverKitText::setText(block.note, utf8(Layout::responsibilityNote(role)));
        setShown(block.selector, invocation.has_value());
        setShown(block.note, !invocation.has_value());
    }
    // Hiding the container as well removes its spacing in the card; the sentence for a chat
    // without roles takes its place.
    setShown(blocksLayout_->parentWidget(), !roles.empty());
    setShown(noRoles_, roles.empty());
}

// Guide contents ------------------------------------------------------------

namespace {

class CommandCopyButton final : public ReceiverPlainButton {
public:
    using ReceiverPlainButton::ReceiverPlainButton;

protected:
    void paintContent(QPainter& painter) override
    {
        QRectF box(0, 0, 16, 16);
        // Centres the 16-point symbol in whatever size the button has; the command card fixes that
        // at 36 by 36.
        box.moveCenter(QRectF(rect()).center());
        ReceiverSymbol::paint(painter, "doc.on.doc", box, ReceiverDesign::color("text", this));
    }
};

} // namespace

ReceiverWizardCommandCard::ReceiverWizardCommandCard(ActionSink sink, QWidget* parent)
    : ReceiverWizardBox(1, 12, parent), sink_(std::move(sink))
{
    setObjectName(QStringLiteral("movra-command-card"));
    auto* cardRow = new QHBoxLayout(this);
    cardRow->setContentsMargins(12, 12, 12, 12);
    cardRow->setSpacing(12);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(15);
    // The leading :: is needed because the card's own text() member hides the helper function of
    // the same name.
    text_ = ::text(this, QString(), mono, "text", true);
    text_->setObjectName(QStringLiteral("movra-command-text"));
    auto* copy = shown(new CommandCopyButton(this));
    copy->setFixedSize(36, 36);
    copy->setObjectName(QStringLiteral("movra-command-copy"));
    copy->setAccessibleName(QStringLiteral("명령어 복사"));
    connect(copy, &QAbstractButton::clicked, this, [this] {
        // action_ is empty while there is no command, so a press then sends nothing.
        if (action_ && sink_) sink_(*action_);
    });
    copy_ = copy;
    cardRow->addWidget(text_, 1, Qt::AlignVCenter);
    cardRow->addSpacing(8);
    cardRow->addWidget(copy, 0, Qt::AlignVCenter);
    KitBoundsMarker::attach(this, QStringLiteral("movra-command-card-bounds"));
}

// Without a command the card is hidden and its action dropped, while the label keeps the previous
// text. The visibility, not the text, tells whether a command is present.
void ReceiverWizardCommandCard::apply(const std::optional<ReceiverConnectionWizard::Command>& command)
{
    if (command) {
        ReceiverKitText::setText(text_, utf8(command->text));
        action_ = command->action;
    } else {
        action_.reset();
    }
    setShown(this, command.has_value());
}

QLabel* ReceiverWizardGuideContents::commandText() const
{
    return commandCard_->text();
}

QWidget* ReceiverWizardGuideContents::commandCard() const
{
    return commandCard_;
}

ReceiverWizardGuideContents::ReceiverWizardGuideContents(ActionSink sink, QWidget* parent)
    : QWidget(parent), sink_(std::move(sink))
{
    auto* layout = column(this, 14, QMargins(0, 2, 0, 2));
    KitBoundsMarker::attach(this, QStringLiteral("movra-guide-contents-bounds"));

    auto* statusRow = shown(new QWidget(this));
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(8);
    busy_ = new ReceiverWizardBusyIndicator(statusRow);
    // Hidden explicitly, so the mark does not appear with its parent before the first record says
    // that work is in progress.
    busy_->setVisible(false);
    status_ = text(statusRow, QString(), ReceiverDesign::font("small", 13.5), "secondary");
    status_->setObjectName(QStringLiteral("movra-wizard-status"));
    statusLayout->addWidget(busy_, 0, Qt::AlignTop);
    statusLayout->addWidget(status_, 1, Qt::AlignTop);
    statusMarker_ = KitBoundsMarker::attach(statusRow, QStringLiteral("movra-wizard-critical-status-bounds"));
    layout->addWidget(statusRow);

    commandCard_ = new ReceiverWizardCommandCard(sink_, this);
    layout->addWidget(commandCard_);

    summary_ = new ReceiverWizardBox(0.5, 12, this);
    summary_->setObjectName(QStringLiteral("movra-wizard-summary"));
    summaryLayout_ = column(summary_, 8, QMargins(14, 14, 14, 14));
    layout->addWidget(summary_);

    choicesAndActions_ = new ReceiverWizardChoicesAndActions(sink_, false, this);
    layout->addWidget(choicesAndActions_);
}

// Updates each section in place and hides the empty ones, so the column's 14-point spacing is
// spent only on sections that show something. The status row is not hidden here.
void ReceiverWizardGuideContents::apply(const Panel& panel, const std::vector<Control>& actions)
{
    setShown(busy_, panel.busy);
    ReceiverKitText::setText(status_, utf8(Layout::statusLine(panel)));
    statusMarker_->setIdentifier(utf8(Layout::statusMarker(panel)));

    commandCard_->apply(panel.command);

    // Summary rows follow by position.
    while (summaryRows_.size() > panel.summaryRows.size()) {
        // Only label and value are stored; their common parent is the row widget, and retiring it
        // takes both along.
        retire(summaryRows_.back().first->parentWidget());
        summaryRows_.pop_back();
    }
    while (summaryRows_.size() < panel.summaryRows.size()) {
        auto* row = shown(new QWidget(summary_));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(10);
        // A label longer than its column wraps, a single long word inside itself, so no glyph is cut.
        auto* label = shown(new ReceiverFittedText(QString(), ReceiverDesign::font("small", 13.5), INT_MAX, 1, row));
        ReceiverKitText::setColor(label, "secondary");
        auto* value = text(row, QString(), ReceiverDesign::font("body", 15), "text", true);
        rowLayout->addWidget(label, 0, Qt::AlignTop);
        rowLayout->addWidget(value, 1, Qt::AlignTop);
        summaryLayout_->addWidget(row);
        summaryRows_.emplace_back(label, value);
    }
    // A negative width from the record becomes 0, and fractions are rounded: 71.6 gives 72. Every
    // label gets the same width, so the values start on one line.
    int labelWidth = static_cast<int>(std::lround(std::max(0.0, panel.summaryLabelWidth)));
    for (std::size_t i = 0; i < panel.summaryRows.size(); ++i) {
        auto [label, value] = summaryRows_[i];
        label->setText(utf8(panel.summaryRows[i].first));
        ReceiverKitText::setText(value, utf8(panel.summaryRows[i].second));
        // Setting the same fixed width again is skipped. The minimum is checked too, because a
        // label can happen to have the right width without being fixed to it.
        if (label->width() != labelWidth || label->minimumWidth() != labelWidth) label->setFixedWidth(labelWidth);
    }
    // An empty summary would otherwise still draw its box, with 28 points of vertical padding.
    setShown(summary_, !panel.summaryRows.empty());

    // Has to come before the visibility below, because apply works out anew whether the section is
    // empty.
    choicesAndActions_->apply(panel, actions);
    setShown(choicesAndActions_, !choicesAndActions_->isEmptySection());
}
