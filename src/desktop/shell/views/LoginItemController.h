#pragma once

// The start-at-login section of the settings window over LoginItemModel. The
// app's delegate owns the controller; the settings window shows its section
// and the receiver's login-item channel reads and changes the same model.

#include "desktop/login-item/LoginItemModel.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

class LoginItemController final : public QObject {
public:
    // What the app knows about itself for the login item.
    struct App {
        std::optional<std::string> identifier;  // bundle identifier
        std::optional<std::string> environment; // MovraEnvironment
        std::optional<std::string> endpoint;    // MovraReceiverEndpoint
        bool receiver = false;                  // MovraEmbeddedReceiver
        std::optional<std::int64_t> version;    // MovraLoginItemVersion
        std::string displayName;                // the entry's Name
        std::string executable;                 // what the entry runs
        std::optional<std::string> configHome;  // XdgAutostart::configHome of the environment
    };

    // The model over the XDG autostart entry and the app's user defaults.
    static std::unique_ptr<LoginItemController> forApp(const App& app);

    explicit LoginItemController(std::unique_ptr<LoginItemModel> model, QObject* parent = nullptr);
    ~LoginItemController() override;

    LoginItemModel& model() { return *model_; }
    void configureDefault(bool atLogin) { model_->configureDefault(atLogin); }
    void refreshPresentation() { model_->refresh(); }

    // The section, built on first use and then the same widget.
    QWidget* settingsView();
    // Called after the section was drawn; the settings window re-fits.
    std::function<void()> presentationDidChange;

    // The controls' actions.
    void change();
    void openSettings() { model_->openSettings(); }
    void refresh() { model_->refresh(); }
    void retryRegistration() { model_->retryRegistration(); }

    QCheckBox* toggle() const { return toggle_; }
    QLabel* note() const { return note_; }
    QPushButton* settingsButton() const { return settings_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* refreshButton() const { return refresh_; }

private:
    void draw();

    std::unique_ptr<LoginItemModel> model_;
    QPointer<QWidget> section_;
    QCheckBox* toggle_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* settings_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* refresh_ = nullptr;
};
