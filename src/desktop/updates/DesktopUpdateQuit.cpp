/*
 * Runs the wait before an update quit and words the question asked when it fails. `begin` starts a
 * chain of one-shot timers; each `poll` refreshes the lists, asks receivers to stop, and gives the
 * policy the time and whether something still lives. The policy holds only the clock and phase,
 * while the wait does the asking and forcing. Whichever way it ends, `finish` stores the outcome,
 * resets the state and reports to the completion.
 */
#include "desktop/updates/DesktopUpdateQuit.h"

#include <algorithm>

bool DesktopUpdateQuitPolicy::begin(std::int64_t nowMs)
{
    // A second start is refused and leaves the running deadline as it was.
    if (waiting) return false;
    waiting = true;
    forced = false;
    deadlineMs = nowMs + limitMs;
    return true;
}

std::optional<bool> DesktopUpdateQuitPolicy::poll(std::int64_t nowMs, bool anyLive, bool launchInFlight)
{
    if (!waiting) return std::nullopt;
    // An unfinished stop keeps the first phase going even with nothing alive,
    // but not the phase after forcing.
    if (!anyLive && (!launchInFlight || forced)) {
        waiting = false;
        return true;
    }
    // With a start at 1000 and the default limits, the first deadline is 31000. A poll at 31000
    // with something alive turns to the forced phase and sets 36000; one at 36000 gives false.
    if (nowMs < deadlineMs) return std::nullopt;
    if (!forced && forceGraceMs > 0) {
        forced = true;
        // The grace counts from the poll that noticed the deadline, so a late poll does not
        // shorten it. A grace of 0 skips this phase and ends the wait at the first deadline.
        deadlineMs = nowMs + forceGraceMs;
        return std::nullopt;
    }
    waiting = false;
    return false;
}

namespace DesktopUpdateQuitNotice {

namespace {

std::string reasonText(const std::string& reason)
{
    if (reason == "applications") return "수신기 앱을 확인하지 못함";
    if (reason == "stopRequest") return "수신기에 종료를 요청하지 못함";
    if (reason == "processes") return "수신기 프로세스를 확인하지 못함";
    return "수신기 상태를 확인하지 못함";
}

} // namespace

Decision decide(const DesktopUpdateQuitOutcome& outcome, bool interactive)
{
    using Kind = DesktopUpdateQuitOutcome::Kind;
    if (!interactive || outcome.kind == Kind::ready) return {};
    std::string detail;
    if (outcome.kind == Kind::timedOut) {
        detail = "받아 둔 업데이트를 설치하려고 모브라 수신기가 끝나기를 기다렸지만, 정해진 시간 안에 끝나지 않았습니다.";
        const auto& left = outcome.remaining;
        std::vector<std::string> items;
        const std::pair<const char*, int> counts[] = {{"모브라 수신기", left.receivers},
                                                      {"수신 작업자", left.workers},
                                                      {"Claude·Codex 연결 도우미", left.bridges},
                                                      {"Claude Code 세션 중계", left.relays},
                                                      {"기타 프로그램", left.others}};
        // Kinds with a count of zero are left out: one receiver and two bridges give "모브라 수신기 1개,
        // Claude·Codex 연결 도우미 2개".
        for (const auto& [label, count] : counts)
            if (count != 0) items.push_back(std::string(label) + " " + std::to_string(count) + "개");
        if (left.stopPending) items.emplace_back("수신기의 종료 확인");
        if (!items.empty()) {
            detail += "\n아직 끝나지 않은 것: ";
            for (std::size_t i = 0; i < items.size(); ++i) detail += (i ? ", " : "") + items[i];
        }
    } else if (outcome.reason == "start") {
        detail = "받아 둔 업데이트를 설치하기 전에 모브라 수신기 정리를 시작하지 못했습니다(수신기 상태를 확인하지 못함).";
    } else {
        detail = "받아 둔 업데이트를 설치하기 전에 모브라 수신기 정리를 마치지 못했습니다(" + reasonText(outcome.reason) + ").";
    }
    detail += "\n\n" + std::string(quitNow)
        + "하면 모브라는 바로 닫히고 받아 둔 업데이트가 설치됩니다. 아직 실행 중인 프로그램은 각자 끝날 때까지 이전 판으로 남을 수 있습니다. "
        + std::string(keepUsing) + "하면 다음에 종료할 때 다시 시도합니다.";
    return {true, "모브라를 바로 종료하지 못했습니다", std::move(detail)};
}

} // namespace DesktopUpdateQuitNotice

DesktopUpdateQuitWait::Begin DesktopUpdateQuitWait::Begin::over(ReceiverCoordinator& coordinator)
{
    // The closures keep a bare pointer, so the coordinator must outlive the wait. The caller still
    // has to set `completion`, without which `poll` does nothing.
    ReceiverCoordinator* c = &coordinator;
    Begin begin;
    // A stop that is not ready counts like a running launch: it holds the first phase open even
    // when nothing is alive.
    begin.launchInFlight = [c] { return c->updateLaunchInFlight() || !c->updateStopReady(); };
    begin.currentApplications = [c] { return c->updateTerminationApplications(); };
    begin.currentProcesses = [c] { return c->updateTerminationProcesses(); };
    begin.requestApplicationStop = [c](std::int32_t pid) {
        // The handshake comes first and the stray receiver's end is tried only if that is refused.
        // When both say no, `poll` calls `terminate` itself.
        return c->requestUpdateStop(pid) || c->terminateStrayReceiver(pid);
    };
    begin.holdStops = [c] { return c->updateOwnerCheckPending(); };
    // An owner check still out when the wait runs out failed, as one that said no.
    begin.deadlinePassed = [c] { c->failPendingUpdateOwnerCheck(); };
    return begin;
}

DesktopUpdateQuitWait::DesktopUpdateQuitWait(System system, std::int64_t limitMs)
    : system_(std::move(system)), initial_{false, 0, limitMs, 5'000, false}
{
    // `policy_` is declared before `initial_` and so is built first; it can take the copy only
    // here.
    policy_ = initial_;
    if (!system_.relayRole) system_.relayRole = [](std::int32_t, const std::string&) { return false; };
    if (!system_.forceEnd) system_.forceEnd = [](const DesktopUpdateOwnedProcess& process) { (void)process.forceEnd(); };
}

DesktopUpdateQuitWait::~DesktopUpdateQuitWait()
{
    *alive_ = false;
    if (auto cancel = std::exchange(timer_, nullptr)) cancel();
}

bool DesktopUpdateQuitWait::begin(Begin begin)
{
    if (!policy_.begin(system_.nowMs())) return false;
    current_ = std::move(begin);
    if (!current_.launchInFlight) current_.launchInFlight = [] { return false; };
    requestedStops_.clear();
    endedByForce_ = false;
    // The first look comes one tick later.
    schedulePoll();
    return true;
}

void DesktopUpdateQuitWait::schedulePoll()
{
    // The weak pointer expires with this object, so a timer that still fires afterwards returns
    // before touching `this`.
    std::weak_ptr<bool> alive = alive_;
    timer_ = system_.schedule(pollInterval, [this, alive] {
        if (!alive.lock()) return;
        timer_ = nullptr;
        poll();
    });
}

void DesktopUpdateQuitWait::poll()
{
    if (!current_.completion) return;
    if (current_.currentApplications) {
        auto found = current_.currentApplications();
        if (!found) return finish(false, DesktopUpdateQuitOutcome::failed("applications"));
        for (auto& application : *found) {
            // Applications are only added, matched by PID. One that drops out of a later listing
            // is still waited for until it reports itself terminated.
            const bool known = std::any_of(current_.applications.begin(), current_.applications.end(),
                                           [&](const Application& a) { return a.pid() == application.pid(); });
            if (!known) current_.applications.push_back(std::move(application));
        }
    }
    // Each application is asked once per wait; one whose handshake fails gets SIGTERM.
    const bool held = current_.holdStops && current_.holdStops();
    for (const auto& application : current_.applications) {
        if (held) break;
        if (application.terminated() || !requestedStops_.insert(application.pid()).second) continue;
        const bool asked = current_.requestApplicationStop && current_.requestApplicationStop(application.pid());
        if (!asked && application.handle) application.handle->terminate();
    }
    std::vector<DesktopUpdateOwnedProcess> fresh;
    if (current_.currentProcesses) {
        auto listed = current_.currentProcesses();
        if (!listed) return finish(false, DesktopUpdateQuitOutcome::failed("processes"));
        fresh = std::move(*listed);
    } else {
        auto listed = DesktopUpdateOwnedProcess::matching(current_.expectedExecutables);
        if (!listed) return finish(false, DesktopUpdateQuitOutcome::failed("processes"));
        fresh = std::move(*listed);
    }

    std::vector<Application> liveApplications;
    std::set<std::int32_t> livePIDs;
    for (const auto& application : current_.applications) {
        if (application.terminated()) continue;
        liveApplications.push_back(application);
        livePIDs.insert(application.pid());
    }
    std::vector<DesktopUpdateOwnedProcess> liveProcesses;
    // Processes given at the start are checked again on each tick, while fresh ones were just
    // listed. A PID may be in both lists, which `all` and `remaining` allow for.
    for (const auto& process : current_.processes)
        if (process.isLive()) liveProcesses.push_back(process);
    liveProcesses.insert(liveProcesses.end(), fresh.begin(), fresh.end());
    std::set<std::int32_t> all = livePIDs;
    for (const auto& process : liveProcesses) all.insert(process.pid);

    const bool inFlight = current_.launchInFlight();
    const auto answer = policy_.poll(system_.nowMs(), !all.empty(), inFlight);
    if (!answer) {
        // The policy has just turned to the forced phase. `endedByForce_` keeps the forced end to
        // one round; later ticks only watch until the grace runs out.
        if (policy_.forced && !endedByForce_) {
            endedByForce_ = true;
            if (current_.deadlinePassed) current_.deadlinePassed();
            endByForce(liveApplications, liveProcesses);
        }
        schedulePoll();
        return;
    }
    if (*answer) return finish(true, {});
    finish(false, {DesktopUpdateQuitOutcome::Kind::timedOut, remaining(livePIDs, liveProcesses, inFlight), {}});
}

void DesktopUpdateQuitWait::endByForce(const std::vector<Application>& applications,
                                       const std::vector<DesktopUpdateOwnedProcess>& processes)
{
    for (const auto& application : applications)
        if (application.handle) application.handle->kill();
    // Only a process that still runs the same executable (checked by the forced
    // end itself), and never a relay watcher.
    for (const auto& process : processes)
        if (!system_.relayRole(process.pid, process.executable)) system_.forceEnd(process);
}

DesktopUpdateQuitRemaining DesktopUpdateQuitWait::remaining(const std::set<std::int32_t>& liveApplications,
                                                            const std::vector<DesktopUpdateOwnedProcess>& processes,
                                                            bool stopPending) const
{
    DesktopUpdateQuitRemaining left;
    left.receivers = static_cast<int>(liveApplications.size());
    left.stopPending = stopPending;
    // Starting from the live applications keeps a receiver that is also in the process list from
    // being counted twice.
    std::set<std::int32_t> counted = liveApplications;
    for (const auto& process : processes) {
        if (!counted.insert(process.pid).second) continue;
        // Without a slash `rfind` gives `npos`, and adding 1 wraps to 0, so the whole text is the
        // name. A path ending in "/node (deleted)" is cut to "node" and counts as a worker.
        std::string name = process.executable.substr(process.executable.rfind('/') + 1);
        if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) name.resize(deleted);
        if (name == "node") ++left.workers;
        else if (name.ends_with("HostBridge")) ++left.bridges;
        else if (name == "MovraDesktopReceiver")
            ++(system_.relayRole(process.pid, process.executable) ? left.relays : left.receivers);
        else ++left.others;
    }
    return left;
}

void DesktopUpdateQuitWait::finish(bool proceed, DesktopUpdateQuitOutcome outcome)
{
    lastOutcome_ = std::move(outcome);
    if (auto cancel = std::exchange(timer_, nullptr)) cancel();
    // The completion is moved out before the reset and called last, so it finds the wait idle and
    // can call `begin` again.
    auto completion = std::move(current_.completion);
    current_ = Begin{};
    requestedStops_.clear();
    endedByForce_ = false;
    // A failed listing ends the wait while the policy still says waiting; this clears that and
    // restores the full limits.
    policy_ = initial_;
    if (completion) completion(proceed);
}
