#pragma once

// The connection wizard's driver: what each wizard action does, which requests
// go to the receiver service and how their replies and the service's
// preparation events move the wizard. The receiver model holds the state and
// carries out the effects through a Port; everything decided here can be
// exercised against a fake port.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"
#include "common/ShownTexts.h"
#include "receiver/wizard/ReceiverConnectionWizardNavigation.h"
#include "receiver/wizard/ReceiverConnectionWizardPlugin.h"
#include "receiver/wizard/ReceiverHostPreparation.h"
#include "receiver/wizard/ReceiverOfficialGuide.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverWizardDriver {

using Json = nlohmann::json;
using Host = ReceiverConnectionWizard::Host;
using Step = ReceiverConnectionWizard::Step;
// A service reply: its result, or the failure's description (never shown).
using Reply = std::expected<Json, std::string>;

inline constexpr std::string_view wizardRequested = "MovraConnectionWizardRequested";
inline constexpr std::string_view wizardClosed = "MovraConnectionWizardClosed";

inline constexpr std::string_view unknownEnvironmentNotice = "설치 환경을 확인하지 못했습니다.";
inline constexpr std::string_view notReadyNotice = ShownTexts::text("wizard.notReadyNotice");
inline constexpr std::string_view staleInvocationNotice = "연결 정보를 다시 확인해 주세요.";
inline constexpr std::string_view copyFailedNotice = "문구를 복사하지 못했습니다. 다시 시도해 주세요.";
inline constexpr std::string_view refreshFailedNotice =
    "현재 상태를 확인하지 못했습니다. 연결은 변경하지 않았으며 다시 확인할 수 있습니다.";
inline constexpr std::string_view installFailedNotice =
    "Claude Code 연결 준비를 완료하지 못했습니다. 상태를 확인한 뒤 직접 다시 시도해 주세요.";
inline constexpr std::string_view reloadCommand = "/reload-plugins";

// How long the wizard waits for the service's answer before the wait counts as
// failed and a late answer is ignored: the status check, the preparation's
// reading and the start of a preparation.
inline constexpr std::chrono::seconds answerDeadline{30};
// The Claude Code plugin's install or preparation, which runs the command-line
// tool; the tray's quit waits on it.
inline constexpr std::chrono::seconds pluginDeadline{120};

// The wizard's own fields of the receiver model.
struct State {
    ReceiverConnectionWizard::Navigation wizard{};
    ReceiverConnectionWizard::Plugin wizardPlugin = ReceiverConnectionWizard::Plugin::read(nullptr);
    ReceiverHostPreparation hostPreparation{};
    std::optional<std::string> wizardNotice{};
    bool wizardChecking = false;
    std::optional<std::string> selectedInvocation{};
    std::optional<std::int64_t> wizardCheckRequestedAt{};
    // Start of the current connection attempt, milliseconds since 1970.
    std::optional<std::int64_t> wizardConnectionSince{};
    std::optional<Step> wizardCopiedStep{};

    bool operator==(const State&) const = default;
};

// What the driver reads of and asks from the receiver model. Main thread only;
// a reply handed to `request` must run on the main thread and never after the
// model is gone.
class Port {
public:
    virtual ~Port() = default;

    virtual State& wizardState() = 0;
    virtual std::int64_t now() const = 0;
    virtual bool busy() const = 0;
    virtual void setBusy(bool busy) = 0;
    virtual void clearError() = 0;
    virtual bool preview() const = 0;
    virtual bool macReady(std::int64_t now) const = 0;
    virtual std::optional<std::string> connectionListScope() const = 0;
    virtual std::optional<std::string> wizardGeneration() const = 0;
    virtual bool signedIn() const = 0;
    virtual bool appAccountMatch() const = 0;
    // The MCP endpoint of the display environment, and whether that environment is known.
    virtual std::string endpoint() const = 0;
    virtual bool environmentKnown() const = 0;
    // The invocation sentences of the chat connections visible now.
    virtual std::vector<std::string> offeredInvocations(std::int64_t now) const = 0;
    // The guide link of a host's tray row.
    virtual std::optional<ReceiverOfficialGuide::Link> rowGuide(Host host, std::int64_t now) const = 0;

    virtual void request(std::string_view method, Json params, std::function<void(Reply)> done) = 0;
    // Runs `fire` once after `delay`, on the main thread and never after the
    // model is gone; the returned function cancels it.
    virtual std::function<void()> schedule(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // Clears the general pasteboard and sets plain text; true when the text was set.
    virtual bool copy(std::string_view text) = 0;
    virtual void openURL(const std::string& url) = 0;
    virtual void openMainPage(std::string_view page) = 0;
    virtual void post(std::string_view notification) = 0;
    virtual void openConnectionList(std::optional<Host> host) = 0;
    virtual void copyInvocation(const std::string& text, std::int64_t now) = 0;
    virtual void applyStatus(const Json& snapshot, std::int64_t observedAt) = 0;
    // Must leave the plugin's reading in wizardState().wizardPlugin.
    virtual void applyWizardPlugin(const Json& status) = 0;
    virtual void invalidateChatConnections() = 0;
    virtual void setQuickCopyNotice(std::string notice) = 0;
};

void openWizard(Port& port, bool additional);
void wizardAction(Port& port, const ReceiverConnectionWizard::Action& action);
void wizardRefresh(Port& port, bool check);
void refreshPreparation(Port& port, bool recheck);
void prepareHost(Port& port, bool official);
void prepareClaude(Port& port, bool recheckAfterExternalFix);
// The params of a "hostPrerequisites" event.
void receivePreparation(Port& port, const Json& event);
void updatePreparationNavigation(Port& port);

bool wizardAIReady(const Port& port, const State& state, std::int64_t now);
// The same with the Mac's readiness already known.
bool wizardAIReady(bool macReady, const State& state, const std::optional<std::string>& scope);
bool wizardNeedsPreparation(const State& state);

bool copyWizardText(Port& port, std::string_view text);
void openOfficialGuide(Port& port, Host host);
bool copyReloadCommand(Port& port);

} // namespace ReceiverWizardDriver
