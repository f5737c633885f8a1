#pragma once

// The sections that fill the wizard panel's body: the guide contents (status
// line, command card, summary, choices and actions) and a chat's profile card.
// Each is updated in place from the record, so focus, hover and text selection
// survive the panel's rebuilds; presses go to the panel's one action sink.

#include "ui-kit/ReceiverKitText.h"
#include "receiver/wizard/ReceiverWizardPanelLayout.h"

#include <QMargins>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QBoxLayout;
class QGridLayout;
class QLabel;
class QTimer;
class ReceiverAction;
class KitBoundsMarkerView;

namespace ReceiverWizardSections {
using Action = ReceiverConnectionWizard::Action;
using Control = ReceiverConnectionWizard::Control;
using Panel = ReceiverConnectionWizard::Panel;
using Connection = ReceiverWizardPanelLayout::Connection;
using ActionSink = std::function<void(const Action&)>;

using ReceiverKitText::utf8;
// A column layout of the owner, with no margins unless given.
QVBoxLayout* column(QWidget* owner, int spacing, QMargins margins = {});
// Takes a widget out of its parent's layout and deletes it once control returns
// to the event loop: a press may rebuild the panel from inside the pressed button.
void retire(QWidget* widget);
// A quiet, compact kit button.
ReceiverAction* quietButton(const QString& title, std::function<void()> pressed, QWidget* parent);
} // namespace ReceiverWizardSections

// A container drawn as a rounded, token-filled box.
class ReceiverWizardBox : public QWidget {
    Q_OBJECT
public:
    ReceiverWizardBox(double opacity, double radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double opacity_;
    double radius_;
};

class ReceiverWizardBusyIndicator final : public QWidget {
    Q_OBJECT
public:
    explicit ReceiverWizardBusyIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(16, 16); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* timer_;
    int phase_ = 0;
};

// One choice of a step: title, optional subtitle and a selection mark.
class ReceiverWizardChoice final : public ReceiverPlainButton {
    Q_OBJECT
public:
    ReceiverWizardChoice(ReceiverWizardSections::ActionSink sink, QWidget* parent = nullptr);
    void setControl(const ReceiverWizardSections::Control& control, bool aiStep);
    const ReceiverWizardSections::Control& control() const { return control_; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintContent(QPainter& painter) override;

private:
    double textWidth(double width) const;

    ReceiverWizardSections::ActionSink sink_;
    ReceiverWizardSections::Control control_{ReceiverConnectionWizard::Action::next()};
    bool aiStep_ = false;
};

// Marks one role's invocation as the one to share.
class ReceiverInvocationSelector final : public ReceiverPlainButton {
    Q_OBJECT
public:
    ReceiverInvocationSelector(ReceiverWizardSections::ActionSink sink, QWidget* parent = nullptr);
    void setInvocation(const std::string& invocation, bool selected);
    bool selected() const { return selected_; }

    QSize sizeHint() const override;

protected:
    void paintContent(QPainter& painter) override;

private:
    ReceiverWizardSections::ActionSink sink_;
    std::string invocation_;
    bool selected_ = false;
};

// The command of a step: its text and a button that copies it.
class ReceiverWizardCommandCard final : public ReceiverWizardBox {
    Q_OBJECT
public:
    ReceiverWizardCommandCard(ReceiverWizardSections::ActionSink sink, QWidget* parent = nullptr);
    // Shown only while the record has a command.
    void apply(const std::optional<ReceiverConnectionWizard::Command>& command);
    QLabel* text() const { return text_; }
    QAbstractButton* copyButton() const { return copy_; }

private:
    ReceiverWizardSections::ActionSink sink_;
    QLabel* text_;
    QAbstractButton* copy_;
    std::optional<ReceiverWizardSections::Action> action_;
};

// The choice buttons and the two-column grid of body actions; in the paged
// layout also the step's command, all shown a page at a time when they are
// taller than the room they have.
class ReceiverWizardChoicesAndActions final : public QWidget {
    Q_OBJECT
public:
    ReceiverWizardChoicesAndActions(ReceiverWizardSections::ActionSink sink, bool withCommand = false,
                                    QWidget* parent = nullptr);
    void apply(const ReceiverWizardSections::Panel& panel, const std::vector<ReceiverWizardSections::Control>& actions);
    bool isEmptySection() const { return empty_; }
    const std::vector<ReceiverWizardChoice*>& choices() const { return choices_; }
    const std::vector<ReceiverAction*>& actions() const { return actions_; }
    ReceiverWizardCommandCard* commandCard() const { return command_; }

    // Shows the parts of `page` of those that fit `room` points a page (all of
    // them without a room) and returns the number of pages.
    int showPage(std::optional<double> room, int page);

private:
    struct Part {
        std::vector<QWidget*> widgets;
        double height;
    };
    std::vector<Part> parts() const;
    void placeActions(const std::vector<QWidget*>& shownButtons);

    ReceiverWizardSections::ActionSink sink_;
    ReceiverWizardCommandCard* command_ = nullptr;
    QWidget* choiceRow_;
    QBoxLayout* choiceLayout_;
    QWidget* grid_;
    QGridLayout* gridLayout_;
    std::vector<ReceiverWizardChoice*> choices_;
    std::vector<ReceiverAction*> actions_;
    std::vector<ReceiverWizardSections::Control> actionControls_;
    bool aiStep_ = false;
    bool hasCommand_ = false;
    bool empty_ = true;
};

// The full profile of one connected chat.
class ReceiverWizardProfileCard final : public ReceiverWizardBox {
    Q_OBJECT
public:
    ReceiverWizardProfileCard(ReceiverWizardSections::ActionSink sink, QWidget* parent = nullptr);
    void apply(const ReceiverWizardSections::Connection& connection, const std::optional<std::string>& selected);
    std::vector<ReceiverInvocationSelector*> selectors() const;

private:
    struct Block {
        QWidget* widget;
        QLabel* heading;
        QLabel* description;
        ReceiverInvocationSelector* selector;
        QLabel* note;
    };

    ReceiverWizardSections::ActionSink sink_;
    QLabel* title_;
    QLabel* account_;
    QLabel* host_;
    QLabel* receiving_;
    QLabel* noRoles_;
    QBoxLayout* blocksLayout_;
    std::vector<Block> blocks_;
};

// Status line, command card, summary and choices and actions, in this order.
class ReceiverWizardGuideContents final : public QWidget {
    Q_OBJECT
public:
    ReceiverWizardGuideContents(ReceiverWizardSections::ActionSink sink, QWidget* parent = nullptr);
    void apply(const ReceiverWizardSections::Panel& panel, const std::vector<ReceiverWizardSections::Control>& actions);

    QLabel* status() const { return status_; }
    QLabel* commandText() const;
    QWidget* commandCard() const;
    QWidget* summary() const { return summary_; }
    // Label and value of each summary row, in order.
    const std::vector<std::pair<ReceiverFittedText*, QLabel*>>& summaryRows() const { return summaryRows_; }
    ReceiverWizardChoicesAndActions* choicesAndActions() const { return choicesAndActions_; }

private:
    ReceiverWizardSections::ActionSink sink_;
    ReceiverWizardBusyIndicator* busy_;
    QLabel* status_;
    KitBoundsMarkerView* statusMarker_;
    ReceiverWizardCommandCard* commandCard_;
    ReceiverWizardBox* summary_;
    QBoxLayout* summaryLayout_;
    std::vector<std::pair<ReceiverFittedText*, QLabel*>> summaryRows_;
    ReceiverWizardChoicesAndActions* choicesAndActions_;
};
