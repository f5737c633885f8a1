#pragma once

// What the receiver model's tests share: a Qt core application, waiting on the
// event loop, a model system wired to a test bundle and a pinned clock, and the
// end of the stand-in service a test leaves behind.

#include "receiver/core/ReceiverModel.h"
#include "receiver/core/ReceiverTestBundle.h"
#include "support/QtWaitUntil.h"
#include "support/RecordingWorkspace.h"

#include <QCoreApplication>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

namespace ReceiverTest {

using TestSupport::RecordingWorkspace;

inline QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "ReceiverModelTest";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

using TestSupport::waitUntilPumping;

// A system for a model whose service runs from `bundle`, whose clock reads
// `nowMs`, whose timers never fire on their own and which opens nothing but
// records it in `workspace`.
inline ReceiverModel::System modelSystem(const Bundle& bundle, const TemporaryDirectory& home, const std::int64_t& nowMs,
                                         std::shared_ptr<RecordingWorkspace> workspace)
{
    ReceiverModel::System system;
    system.arguments = {"receiver"};
    system.resources = bundle.resources().string();
    system.bundle = bundle.bundle().string();
    system.home = home.path();
    system.lookup = [](std::string_view) { return std::nullopt; };
    system.executable = "/apps/MovraDesktopReceiver";
    system.pid = 777;
    system.nowMs = [&nowMs] { return nowMs; };
    system.schedule = [](double, std::function<void()>) { return std::function<void()>([] {}); };
    system.workspace = std::move(workspace);
    return system;
}

// The URLs handed to the person's default handler, in order.
inline std::vector<std::string> openedURLs(const RecordingWorkspace& workspace)
{
    std::vector<std::string> found;
    for (const auto& call : workspace.calls(RecordingWorkspace::Kind::openURL)) found.push_back(call.urls.front());
    return found;
}

// Ends the model and the stand-in service it started.
inline void endModel(std::unique_ptr<ReceiverModel>& model)
{
    if (model) {
        if (const auto pid = model->servicePid()) {
            ::kill(*pid, SIGKILL);
            ::waitpid(*pid, nullptr, 0);
        }
    }
    model.reset();
}

} // namespace ReceiverTest
