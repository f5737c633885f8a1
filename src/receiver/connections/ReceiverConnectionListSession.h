#pragma once

// One connected-chats list ("all", "codex" or "claude"): its snapshot, the list
// read and the connect-phrase copy through injected functions, the following of
// pushed status and the one-line notice. Lives as long as the receiver model
// keeps it; every call and completion runs on the main thread.

#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/connections/ReceiverConnectionListSnapshot.h"
#include "receiver/vocabulary/ReceiverDateText.h"
#include "receiver/vocabulary/ReceiverHostStatistics.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ReceiverConnectionListSession final : public std::enable_shared_from_this<ReceiverConnectionListSession> {
public:
    using Host = ReceiverConnectionWizard::Host;
    using ChatConnections = ReceiverConnectionWizard::ChatConnections;
    using Connection = ChatConnections::Connection;
    using HostStatistics = ReceiverConnectionWizard::HostStatistics;

    struct Reply {
        ChatConnections value;
        std::optional<std::string> scope{};
        std::optional<HostStatistics> statistics{};
    };
    // Why a list read failed; the session shows its own notice either way.
    struct ReadError {
        std::string description;
    };
    using ReadResult = std::expected<Reply, ReadError>;
    using Completion = std::function<void(ReadResult)>;

    using ScopeFunction = std::function<std::optional<std::string>()>;
    using EndpointFunction = std::function<std::optional<std::string>()>;
    using ReadFunction = std::function<void(Completion)>;
    using WriteFunction = std::function<bool(const std::string&)>;

    // How long a read, the list's own or a copy's, waits for its answer; past it
    // the read counts as failed and a late answer is ignored.
    static constexpr std::chrono::seconds answerWithin{30};

    // What the session takes from outside besides its four functions: the clock,
    // the timer and the wizard's connect-phrase builders.
    struct Services {
        std::function<std::int64_t()> now;
        // Runs `fire` once after `delay`; the returned function cancels it.
        // Absent: a read waits for its answer however long it takes.
        std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fire)> schedule;
        std::function<std::optional<std::string>(std::string_view endpoint)> environmentName;
        std::function<std::optional<std::string>(const ChatConnections::Inbox&,
                                                 const std::vector<ChatConnections::Responsibility>&,
                                                 std::string_view endpoint)>
            connectInboxPrompt;
        ReceiverDateText::Format dateFormat{};
    };

    // `endpoint` may be empty: it then gives none.
    static std::shared_ptr<ReceiverConnectionListSession> create(std::optional<Host> host, ScopeFunction currentScope,
                                                                 EndpointFunction endpoint, ReadFunction read,
                                                                 WriteFunction write, Services services);

    ~ReceiverConnectionListSession();
    ReceiverConnectionListSession(const ReceiverConnectionListSession&) = delete;
    ReceiverConnectionListSession& operator=(const ReceiverConnectionListSession&) = delete;

    // Called after every change of the published state.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

    const ReceiverConnectionListSnapshot& snapshot() const { return snapshot_; }
    bool loading() const { return loading_; }
    bool copying() const { return copying_; }
    const std::optional<HostStatistics>& statistics() const { return statistics_; }
    const std::optional<std::string>& notice() const { return notice_; }
    bool presented() const { return presented_; }
    std::optional<std::string> endpoint() const;

    void open();
    void refresh();
    void close();
    void scopeDidChange(const std::optional<std::string>& scope);
    void observedConnections(const ChatConnections& value, const std::optional<std::string>& scope,
                             std::int64_t nowMs);
    void copyConnect(const Connection& row);

    // The window's own changes to the snapshot.
    void toggle(std::int64_t id);
    void setPage(std::int64_t page);
    void setResponsibilityPage(std::int64_t page);

    std::string title() const;
    std::string overview() const;
    std::string routeDescription(const Connection& row) const;
    std::string lastReceiptDescription(const Connection& row) const;
    std::string lastReceiptDescription(const Connection& row, std::int64_t nowMs) const;
    std::optional<std::string> attentionDescription(const Connection& row) const;
    std::optional<std::string> attentionDetail(const Connection& row) const;

private:
    ReceiverConnectionListSession(std::optional<Host> host, ScopeFunction currentScope, EndpointFunction endpoint,
                                  ReadFunction read, WriteFunction write, Services services);

    struct CopyRequest {
        std::int64_t serial;
        std::optional<std::string> scope;
        Connection row;
        ChatConnections::Inbox inbox;
        std::string endpoint;
    };

    void finishRead(std::int64_t serial, const std::optional<std::string>& requestedScope, ReadResult result);
    void finishCopy(const CopyRequest& request, ReadResult result);
    void copyUnanswered(std::int64_t serial);
    // Arms the answer deadline of the read `serial` while that read still waits.
    void awaitWithinDeadline(std::int64_t serial, std::function<void()> lapsed);
    void disarmDeadline();
    std::optional<std::string> currentScope() const;
    std::int64_t nowMs() const;
    void publish() const;

    ReceiverConnectionListSnapshot snapshot_;
    bool loading_ = false;
    bool copying_ = false;
    std::optional<HostStatistics> statistics_{};
    std::optional<std::string> notice_{};
    bool presented_ = false;
    std::int64_t serial_ = 0;
    std::function<void()> cancelDeadline_{};

    ScopeFunction currentScope_;
    EndpointFunction endpoint_;
    ReadFunction read_;
    WriteFunction write_;
    Services services_;
    std::function<void()> changed_{};
};
