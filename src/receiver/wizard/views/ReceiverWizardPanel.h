#pragma once

// One step of the connection wizard as a dark, rounded, 560-point card: header,
// step progress, title, body area and footer. It draws only the record it is
// given and reports every press through one action closure. The owner rebuilds
// it from a new record every second; the widgets are updated in place, so focus,
// hover, text selection and the page shown survive.
//
// The body area takes its natural layout while it fits the screen and otherwise
// turns into pages: the connected chats one role at a time, or the guide text
// and the step's controls one at a time.

#include "receiver/wizard/ReceiverWizardPanelLayout.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QToolButton;
class QVBoxLayout;
class ReceiverAction;
class ReceiverFittedText;
class ReceiverPageNavigation;
class ReceiverPagedText;
class ReceiverWizardChoicesAndActions;
class ReceiverWizardGuideContents;
class ReceiverWizardProfileCard;
class KitCardSizeView;

class ReceiverWizardPanel final : public QWidget {
    Q_OBJECT
public:
    using Panel = ReceiverConnectionWizard::Panel;
    using Action = ReceiverConnectionWizard::Action;
    using ActionSink = std::function<void(const Action&)>;
    // The main screen's visible height, or none without a screen.
    using VisibleHeight = std::function<std::optional<double>()>;

    static std::optional<double> mainScreenVisibleHeight();

    // `expanded` changes nothing; both hosts pass false.
    ReceiverWizardPanel(const Panel& panel, bool expanded, ActionSink action, QWidget* parent = nullptr,
                        VisibleHeight visibleHeight = mainScreenVisibleHeight);
    ~ReceiverWizardPanel() override;

    // Draws a new record; the panel's own view state carries over (a new step
    // closes the reading guide and returns to the first chat page).
    void setPanel(const Panel& panel);
    const Panel& panel() const { return panel_; }

    // Linux desktops have no reduce-transparency setting; the owner passes its choice.
    void setReduceTransparency(bool reduce);

    const ReceiverWizardPanelLayout::ViewState& viewState() const { return state_; }
    double bodyLimit() const;
    bool showsOverflow() const { return overflow_; }
    std::optional<ReceiverWizardPanelLayout::Overflow> shownOverflow() const;
    bool showsProfileFallback() const { return profileFallbackShown_; }

    QWidget* body() const { return body_; }
    ReceiverWizardGuideContents* guideContents() const { return guide_; }
    ReceiverPagedText* readingGuide() const { return readingGuide_; }
    ReceiverPagedText* fallbackGuide() const { return fallbackGuide_; }
    ReceiverPagedText* profileFallbackText() const { return profileFallbackText_; }
    ReceiverPageNavigation* connectionNavigation() const { return connectionNavigation_; }
    ReceiverWizardChoicesAndActions* fallbackChoicesAndActions() const { return fallbackChoices_; }
    // Turns the pages of the fallback's guide or controls, whichever is shown.
    ReceiverPageNavigation* fallbackNavigation() const { return fallbackNavigation_; }
    ReceiverWizardProfileCard* pageProfile() const { return pageProfile_; }
    const std::vector<ReceiverWizardProfileCard*>& naturalProfiles() const { return profiles_; }

    // Measures again and chooses the body's layout; the rebuild and the size reporter call it.
    void relayout();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildHeader(QWidget* header);
    void buildFooter();
    void buildConnectedPages(QVBoxLayout* overflowColumn);
    void buildFallbackPages(QVBoxLayout* overflowColumn);
    void applyRecord(const Panel& previous, bool first);
    void applyFooter();
    void applyProfiles();
    void applyConnectionPage();
    void applyFallbackPage(double limit);
    void send(const Action& action);
    void measured(double card, double body);
    void placeFooter();

    Panel panel_;
    ActionSink action_;
    VisibleHeight visibleHeight_;
    ReceiverWizardPanelLayout::ViewState state_;
    bool reduceTransparency_ = false;
    bool overflow_ = false;
    bool profileFallbackShown_ = false;
    bool relayingOut_ = false;

    // Header, progress and title.
    ReceiverFittedText* stepLabel_ = nullptr;
    QWidget* helpHeading_ = nullptr;
    QToolButton* helpMenu_ = nullptr;
    QWidget* progress_ = nullptr;
    ReceiverFittedText* title_ = nullptr;

    // Body.
    QWidget* body_ = nullptr;
    QWidget* natural_ = nullptr;
    ReceiverWizardGuideContents* guide_ = nullptr;
    std::vector<ReceiverWizardProfileCard*> profiles_;
    std::vector<std::int64_t> profileKeys_;
    QWidget* overflowContents_ = nullptr;
    ReceiverPagedText* readingGuide_ = nullptr;
    QWidget* connected_ = nullptr;
    QLabel* connectedStatus_ = nullptr;
    ReceiverAction* connectedActions_ = nullptr;
    ReceiverWizardProfileCard* pageProfile_ = nullptr;
    QWidget* profileFallback_ = nullptr;
    ReceiverPagedText* profileFallbackText_ = nullptr;
    ReceiverAction* profileFallbackSelect_ = nullptr;
    std::optional<std::string> profileFallbackInvocation_;
    ReceiverPageNavigation* connectionNavigation_ = nullptr;
    QWidget* fallback_ = nullptr;
    QWidget* fallbackSwitch_ = nullptr;
    ReceiverPageNavigation* fallbackNavigation_ = nullptr;
    ReceiverWizardChoicesAndActions* fallbackChoices_ = nullptr;
    ReceiverPagedText* fallbackGuide_ = nullptr;
    std::vector<ReceiverWizardPanelLayout::Connection> pages_;

    // Footer.
    QWidget* footer_ = nullptr;
    ReceiverAction* cancel_ = nullptr;
    ReceiverAction* back_ = nullptr;
    std::vector<ReceiverAction*> footerButtons_;
    ReceiverAction* recopy_ = nullptr;
    ReceiverAction* primary_ = nullptr;
    ReceiverWizardPanelLayout::Footer footerRecord_;

    KitCardSizeView* sizeView_ = nullptr;
};
