/*
 * Keeps one wizard's state in step with the account, the plugin and the offered invocations.
 * Changes go through change(), which calls `willChange_` while the old values still stand.
 */
#include "receiver/core/ReceiverWizardSession.h"

#include <algorithm>
#include <utility>

ReceiverWizardSession::ReceiverWizardSession(ReceiverWizardDriver::Port& port, std::function<void()> willChange)
    : port_(port), willChange_(std::move(willChange))
{
}

ReceiverWizardSession::State& ReceiverWizardSession::change()
{
    if (willChange_) willChange_();
    return state_;
}

bool ReceiverWizardSession::observeAccount(std::optional<std::string> generation)
{
    // The first generation seen is no switch: from none to "a" gives false, while "a" to "b" or
    // "a" to none clears the wizard.
    const bool another = generation_ && generation != generation_;
    if (another) {
        // Another account: nothing of the old account's wizard may carry over.
        auto& wizard = change();
        wizard.wizard.resetAccount();
        wizard.wizardNotice.reset();
        wizard.wizardCopiedStep.reset();
        wizard.wizardCheckRequestedAt.reset();
        wizard.selectedInvocation.reset();
    }
    generation_ = std::move(generation);
    return another;
}

void ReceiverWizardSession::observePlugin(ReceiverConnectionWizard::Plugin plugin)
{
    auto& wizard = change();
    // Compared before the new reading is moved in; a repeated "cliMissing" therefore keeps a
    // notice set since.
    if (plugin.state != wizard.wizardPlugin.state && (plugin.state == "cliMissing" || plugin.state == "cliUpdate"))
        wizard.wizardNotice.reset();
    wizard.wizardPlugin = std::move(plugin);
}

void ReceiverWizardSession::keepOffered(const std::vector<std::string>& offered)
{
    // Looked up in `state_` directly, so that nothing is announced when the choice stays.
    if (const auto& selected = state_.selectedInvocation;
        selected && std::find(offered.begin(), offered.end(), *selected) == offered.end()) {
        change().selectedInvocation.reset();
    }
}

bool ReceiverWizardSession::copyInvocation(const std::string& text, const std::vector<std::string>& offered)
{
    // A stale text never reaches the clipboard: the choice is dropped and the notice asks for
    // another look.
    if (std::find(offered.begin(), offered.end(), text) == offered.end()) {
        auto& wizard = change();
        wizard.selectedInvocation.reset();
        wizard.wizardNotice = std::string(invocationStaleNotice);
        return false;
    }
    const bool copied = ReceiverWizardDriver::copyWizardText(port_, text);
    // Announced only after the copy, whose result picks the notice.
    change().wizardNotice = std::string(copied ? invocationCopiedNotice : invocationNotCopiedNotice);
    return copied;
}

void ReceiverWizardSession::windowClosed() { change().wizard.close(); }
