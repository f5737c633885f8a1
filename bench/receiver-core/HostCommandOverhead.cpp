// Times a host-command personality ("--claude-hook") against starting the same
// node script directly, runs interleaved, and prints both medians and their
// difference. Usage: receiver_host_command_overhead [runs]

#include "receiver/core/ReceiverChildProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Takes wall time from just before the spawn until wait returns, so process creation and the
// child's whole life are counted. A failed spawn ends the program, so callers need not handle an
// error value.
double runMs(const ReceiverPersonality::ChildPlan& plan)
{
    const auto start = std::chrono::steady_clock::now();
    auto child = ReceiverChildProcess::spawn(plan, ReceiverChildProcess::Streams::inherit);
    if (!child) {
        std::fprintf(stderr, "cannot start %s\n", plan.executable.c_str());
        std::exit(1);
    }
    child->wait();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Needs at least one value, as index 0 of an empty list is out of range. For 200 values it returns
// index 100, the upper of the middle two.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compare(const char* name, const ReceiverPersonality::ChildPlan& viaReceiver,
             const ReceiverPersonality::ChildPlan& direct, int runs)
{
    // Five unrecorded pairs come first, so one-time costs such as loading files from disk stay out
    // of the samples.
    for (int i = 0; i < 5; ++i) {
        runMs(viaReceiver);
        runMs(direct);
    }
    std::vector<double> receiverTimes;
    std::vector<double> directTimes;
    std::vector<double> differences;
    for (int i = 0; i < runs; ++i) {
        const double a = runMs(viaReceiver);
        const double b = runMs(direct);
        receiverTimes.push_back(a);
        directTimes.push_back(b);
        // Kept per pair because the two summaries can differ: for pairs 12/10, 30/27 and 14/13 the
        // medians are 14 and 13, a difference of 1, while the paired differences 2, 3 and 1 have
        // median 2.
        differences.push_back(a - b);
    }
    std::printf("%s, %d runs each, interleaved\n  via \"--claude-hook\" median %.2f ms\n  directly median %.2f ms\n"
                "  difference of medians %.2f ms\n  median of paired differences %.2f ms\n",
                name, runs, median(receiverTimes), median(directTimes), median(receiverTimes) - median(directTimes),
                median(differences));
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string pattern = (fs::temp_directory_path() / "movra-bench-XXXXXX").string();
    // The template is rewritten in place, hence the non-const string and data().
    const fs::path root = ::mkdtemp(pattern.data());
    // Lays out a small bundle around a copy of the receiver executable, with the runtime and the
    // script at paths under the same Contents folder.
    const fs::path contents = root / "Movra Desktop Receiver.app/Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources/runtime/bin");
    fs::create_directories(contents / "Resources/receiver/src");
    fs::copy_file(std::string(MOVRA_BINARY_DIR) + "/receiver/MovraDesktopReceiver", contents / "MacOS/MovraDesktopReceiver");
    fs::create_symlink("/usr/bin/node", contents / "Resources/runtime/bin/node");
    const fs::path script = contents / "Resources/receiver/src/claude-host.mjs";
    fs::copy_file(std::string(MOVRA_SOURCE_DIR) + "/tests/fixtures/receiver-service/host-stand-in.mjs", script);
    std::ofstream(contents / "Resources/receiver/src/host-scenario.json") << R"({"record":false})";

    // Both plans use this temporary directory as HOME, so the runs do not depend on the user's own
    // home.
    const EnvironmentTable environment{{"HOME", root.string()}, {"PATH", "/usr/bin:/bin"}};
    const ReceiverPersonality::ChildPlan viaReceiver{(contents / "MacOS/MovraDesktopReceiver").string(),
                                                     {"--claude-hook"}, environment, std::nullopt};
    // Node gets the environment the personality gives it, so only our own cost differs.
    const EnvironmentTable nodeEnvironment{{"HOME", root.string()},
                                           {"PATH", std::string(ReceiverPersonality::servicePath)},
                                           {"LANG", "ko_KR.UTF-8"},
                                           {"MOVRA_RECEIVER_HOST_PARENT_PID", "1"}};
    // Names the link inside the bundle rather than /usr/bin/node, so changing the link's target
    // later changes this plan as well.
    const ReceiverPersonality::ChildPlan direct{(contents / "Resources/runtime/bin/node").string(),
                                                {script.string(), "--claude-hook"}, nodeEnvironment, std::nullopt};
    compare("node script", viaReceiver, direct, runs);

    // The same with a child that does nothing, so node's own spread does not
    // hide the receiver's cost.
    fs::remove(contents / "Resources/runtime/bin/node");
    // The old link had to go first, since creating a link over an existing name fails. Both plans
    // are reused unchanged: the direct one now starts /bin/true, which ignores the script path and
    // the flag.
    fs::create_symlink("/bin/true", contents / "Resources/runtime/bin/node");
    compare("no-op child", viaReceiver, direct, runs);
    fs::remove_all(root);
    return 0;
}
