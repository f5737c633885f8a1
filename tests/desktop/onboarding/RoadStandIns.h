/*
 * Runs a Node server as a child process, steers it with JSON lines on its standard input and
 * follows it through the log file that takes its standard output. The two call factories make a
 * blocking HTTPS request on a detached thread and post the outcome through RealLoop::schedule, so
 * callbacks run from the loop and not on the request thread. Both hold the loop by reference, so
 * it must outlive any request still in flight. Client and server get their certificates by way of
 * the same MOVRA_WEB_APP_CERT variable.
 */
#pragma once

// The stand-ins of the whole road: the web app (tests/fixtures/web-app) as a
// child on port 443 of the private network that road-session.sh made, reached
// through the product's HTTPS client as the signed-in page would reach it, and
// the receiver app of a signed test bundle running the stand-in service.

#include "RealLoop.h"
#include "desktop/onboarding/ReceiverConsentBridge.h"
#include "platform/HttpsClient.h"
#include "support/WaitUntil.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace RoadStandIns {

// Ends without a slash, because callers append a path that begins with one.
inline constexpr const char* origin = "https://dev.movra.app";

// A file that cannot be opened reads as an empty string, so ready() and lines() can be polled
// before anything has been logged.
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class WebApp final {
public:
    explicit WebApp(const std::string& logPath) : log_(logPath)
    {
        int in[2];
        // With O_CLOEXEC the child does not inherit the write end; if it did, closing ours would
        // not end its standard input. The duplicates made by adddup2 lose the flag and survive the
        // exec. When the pipe fails, both members stay -1 and the destructor has nothing to do.
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        // O_TRUNC removes the text of an earlier run, whose "ready " would otherwise satisfy the
        // wait below too early.
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        const std::string server = std::string(MOVRA_SOURCE_DIR) + "/tests/fixtures/web-app/server.js";
        const char* cert = std::getenv("MOVRA_WEB_APP_CERT");
        const char* key = std::getenv("MOVRA_WEB_APP_KEY");
        std::vector<std::string> args{"node", server, "--cert", cert ? cert : "", "--key", key ? key : "", "--port", "443"};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must be complete before this loop
        // and stay untouched until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling some
        // other process.
        if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out);
        control_ = in[1];
        TestSupport::waitUntil([this] { return ready(); });
    }
    ~WebApp()
    {
        // Closing the pipe ends the child's input before the signal is sent. waitpid then blocks
        // until the child has exited and reaps it, so port 443 is no longer held by it afterwards.
        if (control_ >= 0) ::close(control_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return slurp(log_).find("ready ") != std::string::npos; }

    void switches(const nlohmann::json& values)
    {
        const std::string line = nlohmann::json{{"switches", values}}.dump() + "\n";
        // Counted before the write: if the child logged the line before a later count, the wait
        // below would never see the number rise.
        const std::size_t before = controls();
        (void)!::write(control_, line.data(), line.size());
        // The stand-in logs each control line once it has taken it in.
        TestSupport::waitUntil([&] { return controls() > before; });
    }

    std::size_t controls() const
    {
        std::size_t count = 0;
        // is_object() comes first because value() throws on anything else, and lines() may hand
        // back discarded values.
        for (const auto& line : lines()) count += line.is_object() && line.value("kind", "") == "control" ? 1U : 0U;
        return count;
    }

    std::vector<nlohmann::json> lines() const
    {
        std::vector<nlohmann::json> found;
        std::istringstream in(slurp(log_));
        for (std::string line; std::getline(in, line);) {
            // The log also holds plain text, which is skipped here. A last line that is only half
            // written parses to a discarded value instead of throwing, as exceptions are turned
            // off.
            if (line.empty() || line.front() != '{') continue;
            found.push_back(nlohmann::json::parse(line, nullptr, false));
        }
        return found;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int control_ = -1;
};

inline Https::Trust trust()
{
    const char* cert = std::getenv("MOVRA_WEB_APP_CERT");
    std::string ca = cert ? std::string(cert) : std::string();
    // Replaces the file name and keeps the directory: "/x/server.pem" becomes "/x/ca.pem". Without
    // a slash, rfind gives npos, adding 1 wraps it to 0, and the result is just "ca.pem".
    ca = ca.substr(0, ca.rfind('/') + 1) + "ca.pem";
    return Https::Trust{ca, {}};
}

// The page's call, made with the product's HTTPS client on a thread of its
// own and handed back on the loop.
inline ReceiverWebCall webCall(RealLoop& loop)
{
    return [&loop](const std::string& path, const std::string& method, const nlohmann::json& payload,
                   std::function<void(std::expected<std::string, ReceiverWebFailure>)> done) {
        // Everything but the loop is captured by value, since the thread may outlive the caller's
        // arguments. A GET leaves the body unused.
        std::thread([&loop, path, method, body = payload.dump(), done] {
            Https::Client client(trust());
            const Https::Limits limits{32768, std::chrono::milliseconds(6000)};
            const std::string url = std::string(origin) + path;
            auto answer = method == "GET" ? client.get(url, limits) : client.post(url, body, "application/json", limits);
            std::expected<std::string, ReceiverWebFailure> result;
            // Only an HTTP status failure keeps its number. An answer over the 32768 limit becomes
            // unavailable, and any other failure becomes script with 0.
            if (answer) {
                result = std::move(*answer);
            } else if (answer.error().error == Https::Error::status) {
                result = std::unexpected(ReceiverWebFailure{ReceiverWebFailure::Kind::http, static_cast<int>(answer.error().status)});
            } else if (answer.error().error == Https::Error::tooLarge) {
                result = std::unexpected(ReceiverWebFailure{ReceiverWebFailure::Kind::unavailable, 0});
            } else {
                result = std::unexpected(ReceiverWebFailure{ReceiverWebFailure::Kind::script, 0});
            }
            loop.schedule(std::chrono::milliseconds(0), [done, result] { done(result); });
        }).detach();
    };
}

// The window's account check: "/api/me" of the home origin.
inline std::function<void(std::function<void(ReceiverConsentBridge::AccountCheck)>)> accountCheck(RealLoop& loop)
{
    return [&loop](std::function<void(ReceiverConsentBridge::AccountCheck)> done) {
        std::thread([&loop, done] {
            Https::Client client(trust());
            const auto answer = client.get(std::string(origin) + "/api/me", {4096, std::chrono::milliseconds(6000)});
            // Keeps its default kind unless the answer has a string id or the status is 401 or
            // 403. A 500 or unreadable JSON therefore does not count as signed out.
            ReceiverConsentBridge::AccountCheck check;
            if (answer) {
                const auto json = nlohmann::json::parse(*answer, nullptr, false);
                if (json.is_object() && json.contains("id") && json["id"].is_string()) {
                    check = {ReceiverConsentBridge::AccountCheck::Kind::account, {json["id"], "Stand-in"}};
                }
            } else if (answer.error().status == 401 || answer.error().status == 403) {
                check.kind = ReceiverConsentBridge::AccountCheck::Kind::signedOut;
            }
            loop.schedule(std::chrono::milliseconds(0), [done, check] { done(check); });
        }).detach();
    };
}

} // namespace RoadStandIns
