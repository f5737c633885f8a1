// The receiver model fed the service's output: each line is told apart as the
// link does, replies go where the model's own requests take them (the status
// snapshot and the plugin status), events to the model's handler; then every
// view the tray and the wizard draw is read.

#include "FuzzSupport.h"

#include "receiver/core/ReceiverModel.h"
#include "receiver/core/ReceiverServiceLink.h"

#include <QCoreApplication>

#include <string>

namespace {

constexpr std::int64_t nowMs = 1'800'000'000'000;

// Identifiers of the requests a model has waiting right after it starts.
enum : std::int64_t { autoStart = 1, pluginStatus = 2, statusRefresh = 3 };

ReceiverModel::System previewSystem()
{
    ReceiverModel::System system;
    // A preview starts no service; the lines come from the input instead.
    system.arguments = {"receiver", "--preview"};
    system.home = "/nonexistent";
    system.lookup = [](std::string_view) { return std::nullopt; };
    system.pid = 777;
    system.nowMs = [] { return nowMs; };
    system.schedule = [](double, std::function<void()>) { return std::function<void()>([] {}); };
    return system;
}

void receive(ReceiverModel& model, std::string_view line)
{
    auto classified = ReceiverServiceLink::classify(
        line, [](std::int64_t id) { return id >= autoStart && id <= statusRefresh; }, ReceiverModel::chatConnectionsAside);
    if (const auto* reply = std::get_if<ReceiverServiceLink::Reply>(&classified)) {
        const auto* result = std::get_if<nlohmann::json>(&reply->outcome);
        if (result == nullptr) return;
        if (reply->id == pluginStatus) {
            model.applyWizardPlugin(*result);
        } else {
            model.apply(*result, nowMs);
        }
    } else if (auto* event = std::get_if<ReceiverServiceLink::Event>(&classified)) {
        model.handle(event->name, event->params, std::move(event->aside));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ReceiverModel model(previewSystem());
    model.openWizard(false);
    std::string buffer;
    ReceiverServiceLink::feed(buffer, Fuzz::text(data, size), [&](std::string_view line) { receive(model, line); });

    for (const std::int64_t at : {nowMs, nowMs + 6000}) {
        (void)model.displaySnapshot(at);
        (void)model.wizardPanel(at);
        (void)model.visibleChatConnections(at);
        (void)model.wizardMacReady(at);
        (void)model.wizardAIReady(at);
        (void)model.wizardNeedsPreparation(at);
    }
    (void)model.connectionListScope();
    (void)model.managedPolicyAvailable();
    model.openWizard(true);
    (void)model.wizardPanel(nowMs);
    return 0;
}
