#pragma once

// A workspace for tests that opens nothing: it records every call with its
// arguments, in order, and answers with values the test sets.

#include "platform/Workspace.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace TestSupport {

class RecordingWorkspace final : public Platform::Workspace {
public:
    enum class Kind { openURLs, openApplication, openURL, isRunningApplication };

    struct Call {
        Kind kind = Kind::openURLs;
        std::vector<std::string> urls; // openURLs; openURL's one URL
        std::string application;       // openURLs, openApplication
        std::int32_t pid = 0;          // isRunningApplication
        bool operator==(const Call&) const = default;
    };

    static Call openURLsCall(std::vector<std::string> urls, std::string application)
    {
        return {Kind::openURLs, std::move(urls), std::move(application), 0};
    }
    static Call openApplicationCall(std::string application) { return {Kind::openApplication, {}, std::move(application), 0}; }
    static Call openURLCall(std::string url) { return {Kind::openURL, {std::move(url)}, {}, 0}; }
    static Call isRunningApplicationCall(std::int32_t pid) { return {Kind::isRunningApplication, {}, {}, pid}; }

    bool openURLs(const std::vector<std::string>& urls, const std::string& application) override
    {
        calls_.push_back(openURLsCall(urls, application));
        return openURLsAnswer;
    }
    bool openApplication(const std::string& application) override
    {
        calls_.push_back(openApplicationCall(application));
        return openApplicationAnswer;
    }
    bool openURL(const std::string& url) override
    {
        calls_.push_back(openURLCall(url));
        return openURLAnswer;
    }
    // A pid that was never set is not running.
    bool isRunningApplication(std::int32_t pid) const override
    {
        calls_.push_back(isRunningApplicationCall(pid));
        const auto found = running_.find(pid);
        return found != running_.end() && found->second;
    }

    void setRunning(std::int32_t pid, bool running) { running_[pid] = running; }

    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Call> calls(Kind kind) const
    {
        std::vector<Call> found;
        for (const auto& call : calls_) {
            if (call.kind == kind) found.push_back(call);
        }
        return found;
    }
    void clearCalls() { calls_.clear(); }

    bool openURLsAnswer = true;
    bool openApplicationAnswer = true;
    bool openURLAnswer = true;

private:
    // Recording is what the fake is for, even from the const look-up.
    mutable std::vector<Call> calls_;
    std::map<std::int32_t, bool> running_;
};

} // namespace TestSupport
