#pragma once

// One connection wizard's session in the receiver app: the wizard's state
// (ReceiverWizardDriver::State) and the account it was opened for, the rules
// that tie them to what the service reports (another account, the plugin's
// reading, the invocations still offered), and the driver's entry points, run
// through the owner's port. Plain C++ on the main thread; every change of the
// state is announced through `willChange` just before it happens.

#include "receiver/wizard/ReceiverWizardDriver.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ReceiverWizardSession final {
public:
    using State = ReceiverWizardDriver::State;
    using Host = ReceiverConnectionWizard::Host;

    static constexpr std::string_view invocationStaleNotice = "연결 정보를 다시 확인한 뒤 호출 안내를 복사해 주세요.";
    static constexpr std::string_view invocationCopiedNotice = "호출 안내를 복사했습니다. 상대에게 공유해 주세요.";
    static constexpr std::string_view invocationNotCopiedNotice = "호출 안내를 복사하지 못했습니다.";

    // `port` is the owner's side of the driver; its wizardState() must hand
    // out change() and its wizardGeneration() generation().
    ReceiverWizardSession(ReceiverWizardDriver::Port& port, std::function<void()> willChange);
    ReceiverWizardSession(const ReceiverWizardSession&) = delete;
    ReceiverWizardSession& operator=(const ReceiverWizardSession&) = delete;

    const State& state() const { return state_; }
    // Announces the change, then hands out the state to change.
    State& change();
    // The account generation the wizard last saw.
    const std::optional<std::string>& generation() const { return generation_; }

    // The generation a status names; another one than a known one clears
    // everything of the old account. True when it did.
    bool observeAccount(std::optional<std::string> generation);
    // The plugin's reading: a change to a missing or outdated command-line
    // tool drops the notice, which spoke of the state before.
    void observePlugin(ReceiverConnectionWizard::Plugin plugin);
    // A chosen invocation stays only while it is still offered.
    void keepOffered(const std::vector<std::string>& offered);
    // Copies an invocation that is still offered; otherwise asks for a fresh look.
    bool copyInvocation(const std::string& text, const std::vector<std::string>& offered);
    // The window was closed: the wizard no longer counts as presented.
    void windowClosed();

    // The driver's entry points.
    void open(bool additional) { ReceiverWizardDriver::openWizard(port_, additional); }
    void act(const ReceiverConnectionWizard::Action& action) { ReceiverWizardDriver::wizardAction(port_, action); }
    void refresh(bool check) { ReceiverWizardDriver::wizardRefresh(port_, check); }
    void refreshPreparation(bool recheck) { ReceiverWizardDriver::refreshPreparation(port_, recheck); }
    void prepareHost(bool official) { ReceiverWizardDriver::prepareHost(port_, official); }
    void prepareClaude(bool recheck) { ReceiverWizardDriver::prepareClaude(port_, recheck); }
    void receivePreparation(const nlohmann::json& params) { ReceiverWizardDriver::receivePreparation(port_, params); }
    void updatePreparationNavigation() { ReceiverWizardDriver::updatePreparationNavigation(port_); }
    bool aiReady(std::int64_t nowMs) const { return ReceiverWizardDriver::wizardAIReady(port_, state_, nowMs); }
    bool needsPreparation() const { return ReceiverWizardDriver::wizardNeedsPreparation(state_); }
    bool copyText(std::string_view text) { return ReceiverWizardDriver::copyWizardText(port_, text); }
    void openOfficialGuide(Host host) { ReceiverWizardDriver::openOfficialGuide(port_, host); }
    bool copyReloadCommand() { return ReceiverWizardDriver::copyReloadCommand(port_); }

private:
    ReceiverWizardDriver::Port& port_;
    std::function<void()> willChange_;
    State state_;
    std::optional<std::string> generation_;
};
