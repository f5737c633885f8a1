#pragma once

// The tray's actions on chats that need attention: clear a host's attention,
// remove ended chats, copy a connection request, wake a host's chat again and
// reconnect its disconnected chats, plus the tray's open card and detail text.
// Each action leaves a timed result line; every service reply is followed by a
// status refresh. Plain C++ on the main thread: the service, the clock, the
// timers and the pasteboard come in as callbacks, and every change of what it
// holds is announced through `willChange` just before it happens.

#include "receiver/tray/ReceiverHostPresentation.h"
#include "receiver/tray/ReceiverReattach.h"
#include "receiver/tray/ReceiverRewake.h"
#include "receiver/tray/ReceiverTrayActionResult.h"
#include "receiver/vocabulary/ReceiverChatConnections.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class ReceiverAttentionActions final {
public:
    using Json = nlohmann::json;
    using Host = ReceiverConnectionWizard::Host;
    using Reply = ReceiverTrayActionResult::Reply;

    // What the tray shows of this state.
    enum class Change { actionNotes, rewaking, rewakeResults, reattaching, reattachResults, trayCard, trayDetail };

    struct Services {
        std::function<std::int64_t()> now;
        // Another operation holds the controls; a press then only says so.
        std::function<bool()> busy;
        // Sends an action whose success the reply must state; the request's id
        // while its answer is awaited, absent when it was answered at once.
        std::function<std::optional<std::int64_t>(std::string_view method, Json params,
                                                  std::function<void(Reply)> done)>
            request;
        // Stops awaiting a request's answer; false when it came already.
        std::function<bool(std::int64_t id)> abandon;
        // Runs `fire` once after `seconds`.
        std::function<void(double seconds, std::function<void()> fire)> schedule;
        std::function<void()> refresh;
        // Sets the pasteboard's plain text; true when it took it.
        std::function<bool(std::string_view)> copyText;
        std::function<void(Change)> willChange;
        // Shows the detail text (an alert); absent: nothing is shown.
        std::function<void()> presentDetail;
        ReceiverHostPresentation::Environment environment = ReceiverHostPresentation::Environment::unknown;
    };

    explicit ReceiverAttentionActions(Services services);
    ReceiverAttentionActions(const ReceiverAttentionActions&) = delete;
    ReceiverAttentionActions& operator=(const ReceiverAttentionActions&) = delete;

    void acknowledgeAttention(Host host);
    void dismissEndedChats();
    bool copyReconnectRequest(Host host);
    void rewakeAttention(Host host);
    void reattach(Host host);
    void setTrayCard(std::optional<Host> host);
    void showTrayDetail(const std::string& text);
    bool copyTrayDetail();
    // Seconds a wake-again, reconnect or keyed action waits for its answer.
    void setRewakeAnswerWithin(double seconds) { rewakeAnswerWithin_ = seconds; }

    const std::map<std::string, ReceiverTrayActionResult::Note>& actionNotes() const { return actionNotes_; }
    const std::set<Host>& rewaking() const { return rewake_.waiting; }
    const std::map<Host, ReceiverRewake::Result>& rewakeResults() const { return rewake_.results; }
    const std::set<Host>& reattaching() const { return reattach_.waiting; }
    const std::map<Host, ReceiverReattach::Result>& reattachResults() const { return reattach_.results; }
    std::optional<Host> trayCard() const { return trayCard_; }
    const std::optional<std::string>& trayDetail() const { return trayDetail_; }
    double rewakeAnswerWithin() const { return rewakeAnswerWithin_; }
    std::map<std::string, ReceiverTrayActionResult::Note> actionNotesShown(std::int64_t nowMs) const;
    std::map<Host, ReceiverRewake::Result> rewakeShown(std::int64_t nowMs) const;
    std::map<Host, ReceiverReattach::Result> reattachShown(std::int64_t nowMs) const;

private:
    // A wake-again or a reconnect of one host: a press sends `method` and waits
    // for its answer, or for the answer window, whichever comes first; only
    // the latest press of a host counts, so older answers and timers are void,
    // and an answer after the window still replaces the no-answer result.
    template <class Result>
    struct HostAction {
        std::string_view method;
        Change waitingChange;
        Change resultsChange;
        Result (*busy)(std::int64_t at);
        // The answer window of `seconds` passed without an answer.
        Result (*lapsed)(std::int64_t at, double seconds);
        Result (*answered)(const Reply& reply, Host host, std::int64_t at);
        std::set<Host> waiting;
        std::map<Host, Result> results;
        std::map<Host, std::uint64_t> latest;
    };
    template <class Result>
    void hostAction(HostAction<Result>& action, Host host);
    void keyedAction(const std::string& key, std::string_view method, Json params,
                     ReceiverTrayActionResult::Note (*note)(const Reply&, std::int64_t));
    template <class Field, class Value>
    void set(Change change, Field& field, Value&& value)
    {
        if (services_.willChange) services_.willChange(change);
        field = std::forward<Value>(value);
    }
    std::int64_t now() const { return services_.now ? services_.now() : 0; }

    Services services_;
    std::map<std::string, ReceiverTrayActionResult::Note> actionNotes_;
    HostAction<ReceiverRewake::Result> rewake_;
    HostAction<ReceiverReattach::Result> reattach_;
    std::optional<Host> trayCard_;
    std::optional<std::string> trayDetail_;
    double rewakeAnswerWithin_ = ReceiverRewake::answerWithin;
    std::uint64_t pressCount_ = 0;
    // Timers and answers that outlive this object find it expired.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
