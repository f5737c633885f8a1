// One rebuild of the tray panel with a host's detail screen open: the values
// taken from the model, the widgets updated in place and laid out again. The
// goal is under 2 ms (median).

#include "receiver/core/ReceiverModelHarness.h"
#include "receiver/core/views/ReceiverView.h"
#include "ui-kit/ReceiverDesign.h"

#include <QApplication>
#include <QLayout>

#include <benchmark/benchmark.h>

namespace {

using Host = ReceiverConnectionWizard::Host;

QApplication& application()
{
    static QApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tray-rebuild-bench";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

ReceiverTrayPanel::Values detailValues(std::int64_t now)
{
    ReceiverTrayPanel::Values v;
    v.snapshot.codex = {Host::codex, ReceiverHostPresentation::State::ready, "메시지를 자동으로 받을 수 있습니다."};
    v.snapshot.claude = {Host::claude, ReceiverHostPresentation::State::ready, "메시지를 자동으로 받을 수 있습니다."};
    v.snapshot.codex.attention = 3;
    v.snapshot.codex.legacyReconnect = 1;
    v.detail = Host::codex;
    v.rewakeResults[Host::codex] = {"깨우기 요청 3건 · 이미 깨우는 중 2건", "도움말", now};
    v.reattachResults[Host::codex] = {{"1개 다시 연결함 · 1개 연결 요청함", "남은 채팅 1개 · 그 채팅에 붙여 넣으면 다시 연결됩니다"},
                                      now, 1};
    v.actionNotes["acknowledge-codex"] = {"알림 3건을 지웠습니다 · 새 메시지만 다시 셉니다", false, now};
    return v;
}

// The panel alone: new values each time (the clock moves), updated in place.
void panelRebuild(benchmark::State& state)
{
    application();
    ReceiverTrayPanel panel({});
    panel.show();
    std::int64_t now = 1'700'000'000'000;
    panel.setValues(detailValues(now));
    for (auto _ : state) {
        now += 1000;
        panel.setValues(detailValues(now));
        panel.layout()->activate();
    }
}
BENCHMARK(panelRebuild)->Unit(benchmark::kMicrosecond);

// The root view's tick: the values read from a model (here in preview mode),
// then the panel's update and layout.
void viewRebuild(benchmark::State& state)
{
    application();
    ReceiverTest::Bundle bundle;
    ReceiverTest::TemporaryDirectory home;
    std::int64_t now = 1'700'000'000'000;
    auto system = ReceiverTest::modelSystem(bundle, home, now, std::make_shared<ReceiverTest::RecordingWorkspace>());
    system.arguments = {"receiver", "--preview"};
    ReceiverModel model(std::move(system));
    model.setTrayCard(Host::codex);
    model.reattach(Host::codex);
    ReceiverView::Hooks hooks;
    hooks.now = [&now] { return now; };
    ReceiverView view(model, hooks);
    view.show();
    for (auto _ : state) {
        now += 1000;
        view.rebuild();
        view.panel()->layout()->activate();
    }
}
BENCHMARK(viewRebuild)->Unit(benchmark::kMicrosecond);

} // namespace
