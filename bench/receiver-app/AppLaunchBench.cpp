// Times the receiver app of the assembled bundle, run from a copy with the
// stand-in service, offscreen: from the exec to the tray icon shown (the app
// opens its state root's socket right after it shows the icon) and to the
// service child's first sign of life (its start record; node's own start-up
// is in it), and a second launch's hand-over from its exec to its exit.
// Also the version window's read of both versions, both bundles' signatures
// checked, against a frame of 16.7 ms: the assembled bundle names no endpoint,
// so a copy names the development one, as a development build's bundle does,
// and is signed again with the development key; a read that shows no version
// fails the run rather than time a refusal.
// Usage: receiver_app_launch_bench [runs]

#include "platform/CodeSigning.h"
#include "receiver/core/ReceiverChildProcess.h"
#include "receiver/core/ReceiverProductVersions.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

bool waitFor(const fs::path& path, Clock::time_point start, double& at)
{
    while (msSince(start) < 20000) {
        if (fs::exists(path)) {
            at = msSince(start);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A copy of the assembled desktop app at `to` whose keys name the development
// endpoint, its executable and both manifests signed again with the
// development key; false when it cannot be made.
bool signedDevelopmentCopy(const fs::path& to)
{
#ifndef MOVRA_DEVELOPMENT_SIGNING_KEY
    (void)to;
    std::fputs("this build has a release key; the version read is signed with the development key\n", stderr);
    return false;
#else
    fs::copy(fs::path(MOVRA_BINARY_DIR) / "bundle/Movra Desktop.app", to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path info = to / "Contents/Info.plist";
    std::string keys = readText(info);
    const std::string key = "<key>MovraReceiverEndpoint</key>";
    const auto at = keys.find(key);
    const auto value = at == std::string::npos ? at : keys.find("<string></string>", at);
    if (value == std::string::npos) {
        std::fputs("the assembled desktop app has no empty MovraReceiverEndpoint\n", stderr);
        return false;
    }
    keys.replace(value, 17, "<string>" MOVRA_DEVELOPMENT_ENDPOINT "</string>");
    std::ofstream(info, std::ios::binary | std::ios::trunc) << keys;
    const auto signingKey = CodeSignature::SigningKey::load(MOVRA_DEVELOPMENT_SIGNING_KEY);
    // The desktop executable carries its bundle's keys.
    const bool signedCopy = signingKey
        && CodeSignature::signExecutable((to / "Contents/MacOS/MovraDesktop").string(),
                                         {"com.movra.web-desktop.dev", MOVRA_SIGNING_TEAM, keys}, &*signingKey)
        && CodeSignature::signBundle(to.string(), MOVRA_SIGNING_TEAM, &*signingKey);
    if (!signedCopy) std::fputs("the copy could not be signed\n", stderr);
    return signedCopy;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    char pattern[] = "/tmp/movra-app-bench-XXXXXX";
    const fs::path work = ::mkdtemp(pattern);
    fs::copy(fs::path(MOVRA_BINARY_DIR) / "bundle/Movra Desktop.app", work / "Movra Desktop.app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path app = work / "Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app";
    const fs::path src = app / "Contents/Resources/receiver/src";
    fs::create_directories(src);
    fs::create_directories(app / "Contents/Resources/runtime/bin");
    fs::create_symlink("/usr/bin/node", app / "Contents/Resources/runtime/bin/node");
    const fs::path fixtures = fs::path(MOVRA_SOURCE_DIR) / "tests/fixtures/receiver-service";
    fs::copy_file(fixtures / "desktop-service.mjs", src / "desktop-service.mjs");
    for (const char* name : {"claude-host.mjs", "codex-queue-host.mjs", "codex-probe.mjs"}) {
        fs::copy_file(fixtures / "host-stand-in.mjs", src / name);
    }
    std::ofstream(app / "Contents/Resources/receiver/service.json")
        << "{\"environment\":\"dev\",\"endpoint\":\"" MOVRA_DEVELOPMENT_ENDPOINT "\"}";
    std::ofstream(src / "scenario.json") << R"({"methods": {"receiver/stop": {"result": {"stopped": true}}}})";
    // Signed before the launches, so its files have settled, as an installed
    // bundle's have, by the time its versions are read.
    const fs::path versionsCopy = work / "versions/Movra Desktop.app";
    fs::create_directories(versionsCopy.parent_path());
    if (!signedDevelopmentCopy(versionsCopy)) {
        fs::remove_all(work);
        return 1;
    }
    const auto signedAt = Clock::now();

    std::vector<double> icon;
    std::vector<double> service;
    std::vector<double> handOver;
    for (int run = 0; run < runs; ++run) {
        const fs::path home = work / ("home-" + std::to_string(run));
        fs::create_directories(home);
        fs::remove(src / "requests.jsonl");
        ReceiverPersonality::ChildPlan plan;
        plan.executable = (app / "Contents/MacOS/MovraDesktopReceiver").string();
        plan.environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"QT_QPA_PLATFORM", "offscreen"}};
        plan.workingDirectory = home.string();
        const fs::path root = home / "Library/Application Support/Movra Desktop Receiver";

        const auto start = Clock::now();
        auto first = ReceiverChildProcess::spawn(plan, ReceiverChildProcess::Streams::inherit);
        if (!first) return 1;
        double iconAt = 0;
        double serviceAt = 0;
        if (!waitFor(root / "receiver-app.sock", start, iconAt) || !waitFor(src / "requests.jsonl", start, serviceAt)) {
            std::fprintf(stderr, "the app did not come up\n");
            first->kill();
            return 1;
        }
        icon.push_back(iconAt);
        service.push_back(serviceAt);

        const auto second = Clock::now();
        auto next = ReceiverChildProcess::spawn(plan, ReceiverChildProcess::Streams::inherit);
        if (!next) return 1;
        next->wait();
        handOver.push_back(msSince(second));

        first->terminate();
        first->wait();
    }
    std::this_thread::sleep_until(signedAt + CodeSignature::BundleRecords::settleTime + std::chrono::seconds(1));
    std::vector<double> versions;
    // The receiver app reads them from its own bundle.
    const auto receiverBundle = Bundle::open((versionsCopy / "Contents/Helpers/Movra Desktop Receiver.app").string());
    if (!receiverBundle) return 1;
    std::string shown;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        const auto read = ReceiverProductVersions::read(*receiverBundle);
        versions.push_back(msSince(start));
        if (read.desktop == ReceiverProductVersions::unavailableText || read.receiver == ReceiverProductVersions::unavailableText) {
            std::fprintf(stderr, "the version read refused the signed copy: %s / %s\n", read.desktop.c_str(), read.receiver.c_str());
            fs::remove_all(work);
            return 1;
        }
        shown = read.desktop + " / " + read.receiver;
    }
    std::printf("%d runs, medians (min .. max)\n", runs);
    const auto line = [](const char* name, const std::vector<double>& values) {
        std::printf("  %-44s %7.2f ms (%.2f .. %.2f)\n", name, median(values), *std::min_element(values.begin(), values.end()),
                    *std::max_element(values.begin(), values.end()));
    };
    line("exec -> tray icon shown (socket open)", icon);
    line("exec -> service child's first record", service);
    line("second launch: exec -> exit", handOver);
    line("version window's read (both bundles checked)", versions);
    std::printf("  %-44s %7.2f x (first read %.2f ms)\n", "  its median against a frame of 16.7 ms", median(versions) / 16.7,
                versions.front());
    std::printf("  versions read: %s\n", shown.c_str());
    fs::remove_all(work);
    return 0;
}
