/*
 * Builds the card of a wizard step once, then keeps it in step with a panel record and passes
 * presses out through a single action sink. A new record enters through setPanel, and applyRecord
 * fills both forms of the body and the footer before relayout chooses between them. relayout
 * measures the natural body at a fixed width and compares it with the height limit; a body that
 * does not fit is replaced by pages. The choices made with the paging buttons live in state_, so
 * their callbacks change that state and then call relayout. Sizes reported for the card come back
 * through measured and can change the limit, which leads to another pass.
 */
#include "receiver/wizard/views/ReceiverWizardPanel.h"

#include "ui-kit/KitWindowButtons.h"
#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/ReceiverMaterial.h"
#include "ui-kit/ReceiverMenuButton.h"
#include "ui-kit/ReceiverPageNavigation.h"
#include "ui-kit/ReceiverPagedText.h"
#include "ui-kit/ReceiverScreenFit.h"
#include "ui-kit/ReceiverTextPagesRules.h"
#include "receiver/wizard/views/ReceiverWizardPanelSections.h"
#include "ui-kit/KitCardStyle.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace Layout = ReceiverWizardPanelLayout;
using ReceiverWizardSections::column;
using ReceiverKitText::utf8;
using ReceiverWizardSections::quietButton;
using Weight = ReceiverDesign::Weight;

namespace {

// Alpha of the raised colour laid over the material fill. It has no effect when transparency is
// reduced, because the raised colour is then painted at its own opacity.
constexpr double raisedOpacity = 0.38;

// The capsules of the steps of this run, the current one bright.
class StepProgress final : public QWidget {
public:
    using QWidget::QWidget;

    void setSteps(const std::vector<ReceiverConnectionWizard::Step>& flow, ReceiverConnectionWizard::Step current)
    {
        // An unchanged flow and step cause no repaint, so the panel can pass them on with every
        // record.
        if (flow == flow_ && current == current_) return;
        flow_ = flow;
        current_ = current;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Without steps the capsule width below would divide by zero.
        if (flow_.empty()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        constexpr double spacing = 6;
        double count = static_cast<double>(flow_.size());
        // The gaps are taken off first and the rest is shared equally. With 5 steps in a width of
        // 324, the gaps take 24 and each capsule is 60 wide; they start at 0, 66, 132, 198 and
        // 264, and the last one ends exactly at 324.
        double capsule = (width() - spacing * (count - 1)) / count;
        for (std::size_t i = 0; i < flow_.size(); ++i) {
            QColor fill(255, 255, 255);
            // The bright capsule is found by step value and not by position, so a current step
            // that is absent from the flow leaves all capsules dim.
            fill.setAlphaF(flow_[i] == current_ ? 0.9f : 0.15f);
            painter.setBrush(fill);
            QRectF shape(static_cast<double>(i) * (capsule + spacing), 0, capsule, height());
            painter.drawRoundedRect(shape, height() / 2.0, height() / 2.0);
        }
    }

private:
    std::vector<ReceiverConnectionWizard::Step> flow_;
    // Only a starting value: nothing is drawn from it while the flow is empty.
    ReceiverConnectionWizard::Step current_ = ReceiverConnectionWizard::Step::mac;
};

// Size caches of widgets inside a hidden container are not refreshed by Qt until
// the container is shown; the panel measures such contents, so it clears them first.
void invalidateTree(QWidget* root)
{
    // children() also holds layouts and other plain objects, hence the cast. Windows such as menus
    // are skipped because they take no space in the parent's layout. Going down first means that a
    // parent's layout is invalidated after those inside it.
    for (QObject* child : root->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) invalidateTree(widget);
    }
    root->updateGeometry();
    if (QLayout* layout = root->layout()) layout->invalidate();
}

// The height `widget` takes at `width` when left to itself.
int idealHeight(QWidget* widget, int width)
{
    invalidateTree(widget);
    // A layout answers for the whole content including margins. Where something in it wraps, the
    // height depends on the width, so the plain size hint would be wrong for a long text in a
    // narrow body.
    if (QLayout* layout = widget->layout()) {
        return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    }
    // A negative height stands for no answer and falls through to the size hint, as does a widget
    // whose height does not depend on its width.
    int height = widget->hasHeightForWidth() ? widget->heightForWidth(width) : -1;
    return height >= 0 ? height : widget->sizeHint().height();
}

// The title starts empty; applyFooter sets it from the record before the button is shown.
ReceiverAction* primaryButton(QWidget* parent)
{
    auto* button = new ReceiverAction(QString(), std::nullopt, {.primary = true, .quiet = false, .full = false, .compact = false},
                                      {}, parent);
    return button;
}

// Leaves a button with the same text alone, so that repeated records do not trigger needless
// layout work. After a real change the layout has to ask for the size again.
void setTitle(ReceiverAction* button, const std::string& title)
{
    QString text = utf8(title);
    if (button->text() == text) return;
    button->setText(text);
    button->updateGeometry();
}

} // namespace

// Empty when there is no primary screen, so a caller has to cope with an unknown height.
std::optional<double> ReceiverWizardPanel::mainScreenVisibleHeight()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return ReceiverScreenFit::usable(*screen).height();
}

// Everything applyRecord touches must exist before its call at the end, since it uses the widgets
// without null checks. The buttons and pages are therefore built first, and later records only
// refill them.
ReceiverWizardPanel::ReceiverWizardPanel(const Panel& panel, bool, ActionSink action, QWidget* parent,
                                         VisibleHeight visibleHeight)
    : QWidget(parent), panel_(panel), action_(std::move(action)), visibleHeight_(std::move(visibleHeight))
{
    setObjectName(QStringLiteral("movra-wizard-panel"));
    setPalette(KitCardAppearance::darkPalette());
    // The corners outside the rounded shape drawn in paintEvent stay see-through only because the
    // widget has no opaque background.
    setAttribute(Qt::WA_TranslucentBackground);
    auto sink = [this](const Action& pressed) { send(pressed); };

    auto* card = new QVBoxLayout(this);
    card->setContentsMargins(24, 16, 24, 24);
    card->setSpacing(12);
    card->setSizeConstraint(QLayout::SetDefaultConstraint);

    auto* header = new QWidget(this);
    header->setFixedHeight(28);
    buildHeader(header);
    card->addWidget(header);

    progress_ = new StepProgress(this);
    progress_->setFixedHeight(3);
    ReceiverKitText::hideFromAccessibility(progress_);
    card->addWidget(progress_);

    card->addSpacing(12);
    title_ = new ReceiverFittedText(QString(), ReceiverDesign::font("dialogTitle", 20, Weight::semibold), 2, 1, this);
    title_->setObjectName(QStringLiteral("movra-wizard-title"));
    ReceiverKitText::setColor(title_, "text");
    card->addWidget(title_);

    // Holds both forms of the body, the natural one and the paged one. relayout shows exactly one
    // of them.
    body_ = new QWidget(this);
    auto* bodyColumn = column(body_, 0);
    KitBoundsMarker::attach(body_, QString::fromLatin1(KitCardSizeView::bodyIdentifier));

    natural_ = new QWidget(body_);
    natural_->setObjectName(QStringLiteral("movra-wizard-natural"));
    auto* naturalColumn = column(natural_, 14);
    // The guide has to stay the first item of this column: applyProfiles places profile i at index
    // i + 1.
    guide_ = new ReceiverWizardGuideContents(sink, natural_);
    // Qt treats a child that was never shown as hidden, and layouts give hidden widgets no space.
    // Showing it explicitly lets it count when natural_ is measured before the panel is on screen.
    guide_->setVisible(true);
    naturalColumn->addWidget(guide_);
    bodyColumn->addWidget(natural_);

    overflowContents_ = new QWidget(body_);
    overflowContents_->setObjectName(QStringLiteral("movra-wizard-overflow"));
    auto* overflowColumn = column(overflowContents_, 0);

    // Closing the guide only clears the flag; relayout then decides again which kind of pages to
    // show.
    readingGuide_ = new ReceiverPagedText(QString(), [this] {
        state_.readingGuide = false;
        relayout();
    }, 500, overflowContents_);
    readingGuide_->setObjectName(QStringLiteral("movra-wizard-reading-guide"));
    overflowColumn->addWidget(readingGuide_);

    buildConnectedPages(overflowColumn);
    buildFallbackPages(overflowColumn);
    bodyColumn->addWidget(overflowContents_);
    card->addWidget(body_);

    footer_ = new QWidget(this);
    KitBoundsMarker::attach(footer_, QStringLiteral("movra-wizard-footer-bounds"));
    buildFooter();
    card->addWidget(footer_);

    // Reports of the real sizes arrive here after layout, and measured turns them into a new limit
    // if needed.
    sizeView_ = KitCardSizeReporter::attach(this, [this](double root, double bodyHeight) {
        measured(root, bodyHeight);
    });
    // The current record also serves as the previous one, and the flag marks the first pass, so no
    // step change is seen but the page state is still set up.
    applyRecord(panel_, true);
}

ReceiverWizardPanel::~ReceiverWizardPanel() = default;

// The pages of a long body that lists connected chats: a header with the
// guide and the actions, one profile card per page, and its navigation.
void ReceiverWizardPanel::buildConnectedPages(QVBoxLayout* overflowColumn)
{
    auto sink = [this](const Action& pressed) { send(pressed); };
    connected_ = new QWidget(overflowContents_);
    connected_->setObjectName(QStringLiteral("movra-wizard-connected-pages"));
    auto* connectedColumn = column(connected_, 10);
    auto* connectedHeader = new QWidget(connected_);
    auto* connectedRow = new QHBoxLayout(connectedHeader);
    connectedRow->setContentsMargins(0, 0, 0, 0);
    connectedStatus_ = ReceiverKitText::label(QString(), ReceiverDesign::font("small", 13.5),
                                              {.color = "secondary", .wrap = true}, connectedHeader);
    connectedRow->addWidget(connectedStatus_, 1, Qt::AlignVCenter);
    // Both header buttons set a flag that Layout::overflowContents reads, so the relayout after a
    // press may replace these pages with the reading guide or the fallback pages.
    auto* readGuide = quietButton(QStringLiteral("연결 안내 읽기"), [this] {
        state_.readingGuide = true;
        relayout();
    }, connectedHeader);
    readGuide->setObjectName(QStringLiteral("movra-wizard-read-guide"));
    connectedRow->addWidget(readGuide, 0, Qt::AlignVCenter);
    connectedActions_ = quietButton(QStringLiteral("선택 및 연결 행동"), [this] {
        state_.showFallbackActions = true;
        relayout();
    }, connectedHeader);
    connectedActions_->setObjectName(QStringLiteral("movra-wizard-connected-actions"));
    connectedRow->addWidget(connectedActions_, 0, Qt::AlignVCenter);
    connectedColumn->addWidget(connectedHeader);
    pageProfile_ = new ReceiverWizardProfileCard(sink, connected_);
    connectedColumn->addWidget(pageProfile_);
    profileFallback_ = new QWidget(connected_);
    profileFallback_->setObjectName(QStringLiteral("movra-wizard-profile-fallback"));
    auto* fallbackColumn = column(profileFallback_, 8);
    profileFallbackText_ = new ReceiverPagedText(QString(), {}, 500, profileFallback_);
    fallbackColumn->addWidget(profileFallbackText_);
    profileFallbackSelect_ = quietButton(QStringLiteral("이 역할의 호출 안내 선택"), [this] {
        // Sends the invocation that applyConnectionPage stored last, so the button follows the
        // page without being reconnected. With none stored, a press does nothing.
        if (profileFallbackInvocation_) send(Action::selectInvocation(*profileFallbackInvocation_));
    }, profileFallback_);
    profileFallbackSelect_->setObjectName(QStringLiteral("movra-wizard-profile-fallback-select"));
    fallbackColumn->addWidget(profileFallbackSelect_, 0, Qt::AlignLeft);
    connectedColumn->addWidget(profileFallback_);
    // The page is kept in state_, from which applyConnectionPage sets both the navigation and the
    // profile.
    connectionNavigation_ = new ReceiverPageNavigation(0, 0, [this](int page) {
        state_.connectionPage = page;
        relayout();
    }, connected_);
    connectedColumn->addWidget(connectionNavigation_);
    // Shown explicitly for the same reason as the guide: inside a container that is still hidden,
    // parts never shown would be measured as taking no space.
    for (QWidget* part : {connectedHeader, static_cast<QWidget*>(pageProfile_), profileFallback_,
                          static_cast<QWidget*>(connectionNavigation_)}) {
        part->setVisible(true);
    }
    overflowColumn->addWidget(connected_);
}

// The pages of a long body without connected chats: the guide or the controls,
// one page at a time.
void ReceiverWizardPanel::buildFallbackPages(QVBoxLayout* overflowColumn)
{
    auto sink = [this](const Action& pressed) { send(pressed); };
    fallback_ = new QWidget(overflowContents_);
    fallback_->setObjectName(QStringLiteral("movra-wizard-fallback-pages"));
    auto* fallbackPagesColumn = column(fallback_, 8);
    auto* switchRow = new QWidget(fallback_);
    auto* switchLayout = new QHBoxLayout(switchRow);
    switchLayout->setContentsMargins(0, 0, 0, 0);
    // The two buttons set one flag to opposite values, and relayout swaps the guide and the
    // controls below the row.
    auto* readButton = quietButton(QStringLiteral("안내 읽기"), [this] {
        state_.showFallbackActions = false;
        relayout();
    }, switchRow);
    readButton->setObjectName(QStringLiteral("movra-wizard-fallback-guide"));
    auto* actionsButton = quietButton(QStringLiteral("선택 및 연결 행동"), [this] {
        state_.showFallbackActions = true;
        relayout();
    }, switchRow);
    actionsButton->setObjectName(QStringLiteral("movra-wizard-fallback-actions"));
    switchLayout->addWidget(readButton);
    switchLayout->addWidget(actionsButton);
    switchLayout->addStretch(1);
    fallbackNavigation_ = new ReceiverPageNavigation(0, 1, [this](int page) {
        // One navigation serves two contents. The page of the controls is stored in state_, while
        // the guide keeps its own page. fallbackGuide_ is created further down, so this callback
        // must not run during construction.
        if (state_.showFallbackActions) state_.actionsPage = page;
        else fallbackGuide_->setPage(page);
        relayout();
    }, switchRow);
    fallbackNavigation_->setObjectName(QStringLiteral("movra-wizard-fallback-navigation"));
    fallbackNavigation_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    switchLayout->addWidget(fallbackNavigation_);
    switchRow->setVisible(true);
    fallbackSwitch_ = switchRow;
    fallbackPagesColumn->addWidget(switchRow);
    fallbackChoices_ = new ReceiverWizardChoicesAndActions(sink, true, fallback_);
    fallbackPagesColumn->addWidget(fallbackChoices_);
    fallbackGuide_ = new ReceiverPagedText(QString(), {}, 500, fallback_);
    // applyFallbackPage copies the guide's page count and current page into the navigation of the
    // row above.
    fallbackGuide_->setOwnNavigation(false);
    fallbackPagesColumn->addWidget(fallbackGuide_);
    overflowColumn->addWidget(fallback_);
}

void ReceiverWizardPanel::buildHeader(QWidget* header)
{
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Room for the window's own buttons, which the window places at the sides the desktop puts them.
    if (const int room = KitWindowButtons::room(KitWindowButtons::Side::left)) row->addSpacing(room);
    // The label takes the free width, so the help control beside it ends up at the right.
    stepLabel_ = new ReceiverFittedText(QString(), ReceiverDesign::font("caption", 12), 1, 0.8, header);
    stepLabel_->setObjectName(QStringLiteral("movra-wizard-step-label"));
    stepLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ReceiverKitText::setColor(stepLabel_, "secondary");
    row->addWidget(stepLabel_, 1, Qt::AlignVCenter);
    row->addSpacing(8);

    QFont helpFont = ReceiverDesign::font("label", 14.5, Weight::medium);
    helpMenu_ = new ReceiverMenuButton(QStringLiteral("연결 도움말"), helpFont, header);
    auto* menu = new QMenu(helpMenu_);
    struct Item {
        const char* title;
        Action action;
    };
    for (const Item& item : {Item{"처음 연결 안내", Action::helpStart()}, Item{"다른 채팅 연결", Action::anotherChat()},
                             Item{"상대에게 호출 방법 안내", Action::shareHelp()}}) {
        QAction* entry = menu->addAction(QString::fromUtf8(item.title));
        // The list of items is gone after the loop, so the connection has to hold its own copy of
        // the action.
        Action sent = item.action;
        connect(entry, &QAction::triggered, this, [this, sent] { send(sent); });
    }
    helpMenu_->setMenu(menu);
    auto* heading = ReceiverKitText::label(QStringLiteral("연결 도움말"), helpFont, {.color = "text", .wrap = false}, header);
    // Where the pull-down draws its title, which leaves room for its focus ring.
    heading->setContentsMargins(6, 2, 6, 2);
    // The heading and the menu button occupy the same place in the row; applyRecord shows one and
    // hides the other.
    helpHeading_ = heading;
    row->addWidget(helpMenu_, 0, Qt::AlignVCenter);
    row->addWidget(helpHeading_, 0, Qt::AlignVCenter);
    if (const int room = KitWindowButtons::room(KitWindowButtons::Side::right)) row->addSpacing(room);
    KitBoundsMarker::attach(header, QStringLiteral("movra-wizard-header-bounds"));
}

void ReceiverWizardPanel::buildFooter()
{
    // The handlers of cancel, recopy and primary read footerRecord_ at the time of the press. A
    // new record therefore changes what they send without new connections, and a control missing
    // from the record sends nothing.
    cancel_ = primaryButton(footer_);
    cancel_->setObjectName(QStringLiteral("movra-wizard-cancelMac"));
    KitBoundsMarker::attach(cancel_, QStringLiteral("movra-wizard-cancel-bounds"));
    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (footerRecord_.cancel) send(footerRecord_.cancel->action);
    });
    back_ = quietButton(QStringLiteral("뒤로"), [this] { send(Action::back()); }, footer_);
    back_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    KitBoundsMarker::attach(back_, QStringLiteral("movra-wizard-back-bounds"));
    recopy_ = quietButton(QString(), {}, footer_);
    recopy_->setObjectName(QStringLiteral("movra-wizard-recopy"));
    KitBoundsMarker::attach(recopy_, QStringLiteral("movra-wizard-recopy-bounds"));
    connect(recopy_, &QAbstractButton::clicked, this, [this] {
        if (footerRecord_.recopy) send(footerRecord_.recopy->action);
    });
    primary_ = primaryButton(footer_);
    primary_->setObjectName(QStringLiteral("movra-wizard-primary"));
    KitBoundsMarker::attach(primary_, QStringLiteral("movra-wizard-primary-bounds"));
    connect(primary_, &QAbstractButton::clicked, this, [this] {
        if (footerRecord_.primary) send(footerRecord_.primary->action);
    });
    // The row stays empty here; placeFooter fills it for each record.
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
}

void ReceiverWizardPanel::setPanel(const Panel& panel)
{
    // The old record is kept just long enough for applyRecord to tell whether the step changed.
    Panel previous = std::move(panel_);
    panel_ = panel;
    applyRecord(previous, false);
}

void ReceiverWizardPanel::setReduceTransparency(bool reduce)
{
    if (reduce == reduceTransparency_) return;
    reduceTransparency_ = reduce;
    // Only paintEvent depends on this flag, so a repaint is enough and no size changes.
    update();
}

// Worked out anew on each call, because both the visible height and the measured height of the
// chrome around the body can change. Without a height source the limit is computed from an empty
// value.
double ReceiverWizardPanel::bodyLimit() const
{
    return Layout::bodyLimit(visibleHeight_ ? visibleHeight_() : std::nullopt, state_.chromeHeight);
}

// Empty while the natural body is shown. Otherwise it repeats the choice relayout makes from the
// same inputs.
std::optional<Layout::Overflow> ReceiverWizardPanel::shownOverflow() const
{
    if (!overflow_) return std::nullopt;
    return Layout::overflowContents(state_.readingGuide, state_.showFallbackActions, panel_);
}

void ReceiverWizardPanel::send(const Action& pressed)
{
    // Without a sink the press is dropped.
    if (action_) action_(pressed);
}

void ReceiverWizardPanel::applyRecord(const Panel& previous, bool first)
{
    // Has to come before the rest, since the state it resets is read further down and in relayout.
    if (!first && previous.step != panel_.step) state_.stepChanged();

    stepLabel_->setText(utf8(Layout::stepLabel(panel_)));
    stepLabel_->setVisible(panel_.showsStepProgress);
    helpMenu_->setVisible(panel_.quickHelp);
    helpHeading_->setVisible(!panel_.quickHelp);
    // The object name moves to whichever of the two is shown, so a lookup by that name finds the
    // visible title.
    helpMenu_->setObjectName(panel_.quickHelp ? QStringLiteral("movra-wizard-header-title") : QString());
    helpHeading_->setObjectName(panel_.quickHelp ? QString() : QStringLiteral("movra-wizard-header-title"));
    static_cast<StepProgress*>(progress_)->setSteps(panel_.flow, panel_.step);
    progress_->setVisible(panel_.showsStepProgress);
    title_->setText(utf8(panel_.title));

    auto actions = Layout::bodyActions(panel_);
    // The natural guide and the paged controls get the same actions even though one of them is
    // hidden, so relayout can switch between them without applying the record again.
    guide_->apply(panel_, actions);
    fallbackChoices_->apply(panel_, actions);
    applyProfiles();

    std::size_t previousPages = pages_.size();
    pages_ = Layout::connectionPages(panel_.connections);
    // Only a changed number of pages touches the page state; new contents on the same number of
    // pages leave the reader where they were.
    if (first || pages_.size() != previousPages) state_.pagesChanged(pages_.size());

    ReceiverKitText::setText(connectedStatus_, utf8(panel_.connectionStatus.value_or("연결된 채팅")));
    QString guide = utf8(Layout::guideDocument(panel_));
    readingGuide_->setText(guide);
    fallbackGuide_->setText(guide);

    applyFooter();
    // Comes last because it measures the contents set above.
    relayout();
}

void ReceiverWizardPanel::applyProfiles()
{
    // Profiles follow the chats by identifier, in order of occurrence.
    std::vector<std::int64_t> keys;
    for (const auto& connection : panel_.connections) keys.push_back(connection.id);
    // Each entry gives the place of a matching old card, or nothing. With old identifiers 7 and 9
    // and new ones 9 and 4, the card of 9 is kept, a new one is made for 4 and the card of 7 is
    // retired.
    auto reused = Layout::reuse(profileKeys_, keys);
    std::vector<ReceiverWizardProfileCard*> cards;
    std::vector<bool> kept(profiles_.size(), false);
    auto* naturalColumn = static_cast<QVBoxLayout*>(natural_->layout());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ReceiverWizardProfileCard* card = nullptr;
        if (reused[i]) {
            card = profiles_[*reused[i]];
            kept[*reused[i]] = true;
        } else {
            card = new ReceiverWizardProfileCard([this](const Action& pressed) { send(pressed); }, natural_);
            card->setVisible(true);
        }
        // Reused cards are refilled too, since the chat behind the same identifier or the selected
        // invocation may have changed.
        card->apply(panel_.connections[i], panel_.selectedInvocation);
        cards.push_back(card);
    }
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        // kept is indexed by the old list, so the retiring must be done before profiles_ is
        // replaced.
        if (!kept[i]) ReceiverWizardSections::retire(profiles_[i]);
    }
    profiles_ = std::move(cards);
    profileKeys_ = std::move(keys);
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        int wanted = static_cast<int>(i) + 1;
        // Cards already in place are not touched. If cards A and B at 1 and 2 must become B, A,
        // moving B to 1 pushes A to 2, where it is already right. A new card has index -1, so
        // removing it does nothing and inserting adds it.
        if (naturalColumn->indexOf(profiles_[i]) != wanted) {
            naturalColumn->removeWidget(profiles_[i]);
            naturalColumn->insertWidget(wanted, profiles_[i]);
        }
    }
}

void ReceiverWizardPanel::applyFooter()
{
    Layout::Footer next = Layout::footer(panel_);
    std::vector<std::string> previousKeys;
    // footerRecord_ still holds the previous record here, and its actions stand in the same order
    // as footerButtons_. That pairing makes an index from reuse valid for both.
    for (const auto& control : footerRecord_.actions) previousKeys.emplace_back(control.id());
    std::vector<std::string> nextKeys;
    for (const auto& control : next.actions) nextKeys.emplace_back(control.id());
    auto reused = Layout::reuse(previousKeys, nextKeys);
    std::vector<ReceiverAction*> buttons;
    std::vector<bool> kept(footerButtons_.size(), false);
    for (std::size_t i = 0; i < next.actions.size(); ++i) {
        ReceiverAction* button = nullptr;
        if (reused[i]) {
            button = footerButtons_[*reused[i]];
            kept[*reused[i]] = true;
        } else {
            QString id = utf8(next.actions[i].id());
            button = quietButton(QString(), {}, footer_);
            button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            button->setObjectName(QStringLiteral("movra-wizard-") + id);
            KitBoundsMarker::attach(button, QStringLiteral("movra-wizard-footer-") + id + QStringLiteral("-bounds"));
        }
        // Two controls may share an identifier: each button sends the control at its own place.
        button->disconnect(this);
        connect(button, &QAbstractButton::clicked, this, [this, i] {
            // The index is looked up in the record current at the press. The check covers a button
            // whose place that record no longer has.
            if (i < footerRecord_.actions.size()) send(footerRecord_.actions[i].action);
        });
        setTitle(button, next.actions[i].title);
        button->setEnabled(next.actions[i].enabled);
        buttons.push_back(button);
    }
    for (std::size_t i = 0; i < footerButtons_.size(); ++i) {
        if (!kept[i]) ReceiverWizardSections::retire(footerButtons_[i]);
    }
    footerButtons_ = std::move(buttons);
    // Replaced only now, after the old identifiers have been compared and the buttons matched to
    // them.
    footerRecord_ = std::move(next);

    // A control missing from the record keeps its old title and state, which does not show because
    // placeFooter hides it.
    if (footerRecord_.cancel) {
        setTitle(cancel_, footerRecord_.cancel->title);
        cancel_->setEnabled(footerRecord_.cancel->enabled);
    }
    back_->setEnabled(footerRecord_.backEnabled);
    if (footerRecord_.recopy) {
        setTitle(recopy_, footerRecord_.recopy->title);
        recopy_->setEnabled(footerRecord_.recopy->enabled);
    }
    if (footerRecord_.primary) {
        setTitle(primary_, footerRecord_.primary->title);
        primary_->setEnabled(footerRecord_.primary->enabled);
        // Fixed holds the button at its ideal width, while Maximum lets it shrink below that when
        // the row is tight.
        primary_->setSizePolicy(footerRecord_.primaryKeepsIdealWidth ? QSizePolicy::Fixed : QSizePolicy::Maximum,
                                QSizePolicy::Fixed);
    }
    placeFooter();
}

// Re-adds the footer's buttons in order; the widgets themselves stay, with their focus and hover.
void ReceiverWizardPanel::placeFooter()
{
    // Deleting the items taken from the row does not delete their widgets. It does remove the old
    // spacings and stretches, which would otherwise pile up with every record.
    auto* row = static_cast<QHBoxLayout*>(footer_->layout());
    while (row->count() > 0) delete row->takeAt(0);
    // A button that is not put back into the row is no longer placed by any layout, so its
    // visibility has to match what is added below. Cancel excludes all the others.
    bool cancel = footerRecord_.cancel.has_value();
    cancel_->setVisible(cancel);
    back_->setVisible(!cancel);
    recopy_->setVisible(!cancel && footerRecord_.recopy.has_value());
    primary_->setVisible(!cancel && footerRecord_.primary.has_value());
    for (auto* button : footerButtons_) button->setVisible(!cancel);
    if (cancel) {
        row->addStretch(1);
        row->addWidget(cancel_);
        return;
    }
    row->addWidget(back_);
    for (auto* button : footerButtons_) row->addWidget(button);
    row->addSpacing(4);
    // The stretch keeps back and the step's actions at the left and recopy and primary at the
    // right.
    row->addStretch(1);
    if (footerRecord_.recopy) row->addWidget(recopy_);
    if (footerRecord_.primary) row->addWidget(primary_);
}

void ReceiverWizardPanel::applyConnectionPage()
{
    int count = static_cast<int>(pages_.size());
    connectionNavigation_->setCount(count);
    connectionNavigation_->setPage(state_.connectionPage);
    // Without pages there is nothing to index, so the profile widgets keep their earlier contents.
    if (pages_.empty()) return;
    // The page shown never passes the last one, even before the clamp has run.
    const auto& page = pages_[static_cast<std::size_t>(ReceiverPageNavigationRules::shownPage(state_.connectionPage, count))];
    pageProfile_->apply(page, panel_.selectedInvocation);
    // The card must be filled first, because its height depends on the page. It can be measured
    // while hidden, since idealHeight clears the cached sizes.
    state_.adoptProfile(idealHeight(pageProfile_, static_cast<int>(Layout::bodyWidth)));
    double limit = bodyLimit();
    // A profile too tall for the limit is replaced by paged text and a select button.
    profileFallbackShown_ = !Layout::fitsFullProfile(state_.profileHeight, limit);
    pageProfile_->setVisible(!profileFallbackShown_);
    profileFallback_->setVisible(profileFallbackShown_);
    profileFallbackText_->setText(utf8(Layout::profileFallbackText(page)));
    profileFallbackText_->setMaximumTextHeight(Layout::profileFallbackHeight(limit));
    auto invocations = page.invocations();
    // The fallback offers just the first invocation of the page; with none, the select button is
    // hidden.
    profileFallbackInvocation_ = invocations.empty() ? std::nullopt : std::optional<std::string>(invocations.front());
    profileFallbackSelect_->setVisible(profileFallbackInvocation_.has_value());
}

// One navigation, in the row that switches between them, turns the pages of the
// guide or of the step's controls, so that even the smallest body holds the row
// and one page, and no second navigation stands under the first.
void ReceiverWizardPanel::applyFallbackPage(double limit)
{
    // The row of switches is always there, so its height is part of the calculation of what a page
    // may use.
    double room = Layout::fallbackPageRoom(limit, fallbackSwitch_->sizeHint().height());
    // If the flag is set but the step has no controls, neither branch below runs, and the count of
    // 1 hides the navigation.
    bool showActions = state_.showFallbackActions && !fallbackChoices_->isEmptySection();
    fallbackChoices_->setVisible(showActions);
    fallbackGuide_->setVisible(!state_.showFallbackActions);
    int count = 1;
    int page = 0;
    if (showActions) {
        count = fallbackChoices_->showPage(room, state_.actionsPage);
        // The stored page may come from a longer set: with 3 pages, a stored 5 becomes 2.
        // std::clamp needs a count of at least 1 here.
        state_.actionsPage = std::clamp(state_.actionsPage, 0, count - 1);
        page = state_.actionsPage;
    } else if (!state_.showFallbackActions) {
        // The height is set before the pages are counted, because it decides how the text is
        // split.
        fallbackGuide_->setMaximumTextHeight(room);
        count = static_cast<int>(fallbackGuide_->pages().size());
        page = fallbackGuide_->page();
    }
    fallbackNavigation_->setCount(count);
    fallbackNavigation_->setPage(page);
    fallbackNavigation_->setVisible(count > 1);
}

void ReceiverWizardPanel::relayout()
{
    // The setters called below may lead back here through their callbacks. Such a nested call is
    // dropped, not queued, so it cannot recurse.
    if (relayingOut_) return;
    relayingOut_ = true;
    double limit = bodyLimit();
    // The natural body is measured on every pass, even while it is hidden, so the panel can leave
    // the pages again once the contents fit.
    state_.adoptNaturalBody(idealHeight(natural_, static_cast<int>(Layout::bodyWidth)));
    overflow_ = !Layout::fitsNaturally(state_.naturalBodyHeight, limit);
    // Cleared first, because only applyConnectionPage sets it and that does not run for the other
    // kinds.
    profileFallbackShown_ = false;
    natural_->setVisible(!overflow_);
    overflowContents_->setVisible(overflow_);
    if (overflow_) {
        auto kind = Layout::overflowContents(state_.readingGuide, state_.showFallbackActions, panel_);
        connectedActions_->setVisible(Layout::hasBodyControls(panel_));
        readingGuide_->setVisible(kind == Layout::Overflow::readingGuide);
        connected_->setVisible(kind == Layout::Overflow::connectedPages);
        fallback_->setVisible(kind == Layout::Overflow::fallbackPages);
        readingGuide_->setMaximumTextHeight(Layout::readingGuideHeight(limit));
        // Only the chosen kind is laid out, and its pages depend on the limit, so this is repeated
        // on every pass.
        if (kind == Layout::Overflow::connectedPages) applyConnectionPage();
        if (kind == Layout::Overflow::fallbackPages) applyFallbackPage(limit);
    }
    relayingOut_ = false;
    // The body may have grown or shrunk, so the surrounding layout has to ask for the size again.
    updateGeometry();
}

void ReceiverWizardPanel::measured(double card, double bodyHeight)
{
    // Changing the layout changes the sizes that are reported, so a relayout on every report could
    // feed itself. It runs only when adoptChrome returns true.
    if (state_.adoptChrome(card, bodyHeight)) relayout();
}

void ReceiverWizardPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    double radius = ReceiverDesign::metric("dialogRadius", 24);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius, radius);
    QColor raised = ReceiverDesign::color("raised", this);
    if (reduceTransparency_) {
        // One solid layer replaces the material and the thin raised layer over it.
        painter.fillPath(shape, raised);
    } else {
        painter.fillPath(shape, ReceiverMaterial::fill());
        raised.setAlphaF(static_cast<float>(raisedOpacity));
        painter.fillPath(shape, raised);
    }
    QColor outline(255, 255, 255);
    outline.setAlphaF(0.06f);
    painter.setPen(QPen(outline, 1));
    QPainterPath inset;
    // A pen of width 1 is centred on its path, so the path is moved in by half a pixel. At a width
    // of 400 it runs from 0.5 to 399.5 and the stroke covers 0 to 400, with nothing cut off. The
    // radius shrinks by the same half to stay parallel to the fill.
    inset.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    painter.drawPath(inset);
}
