#pragma once

// The account the receiver service reports: signed in or not, whether it is
// the desktop app's account, the management object with its receiving policy,
// what may be done with that policy, and the receiving toggle. Plain C++ on
// the main thread; the service, the timers and the model's busy and error
// lines come in as callbacks, and every change of what it holds is announced
// through `willChange` just before it happens.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class ReceiverAccount final {
public:
    using Json = nlohmann::json;
    // A service reply: the result, or the failure's description.
    using Reply = std::expected<Json, std::string>;

    enum class Change { management, appAccountMatch, appAccountState, signedIn };

    static constexpr std::string_view toggleFailedText = "수신 상태를 변경하지 못했습니다.";

    struct Services {
        std::function<bool()> busy;
        std::function<void(bool)> setBusy;
        std::function<void(std::string)> showError;
        // Sends a request whose success the reply must state; the request's id
        // while its answer is awaited, absent when it was answered at once.
        std::function<std::optional<std::int64_t>(std::string_view method, Json params,
                                                  std::function<void(Reply)> done)>
            request;
        // Stops awaiting a request's answer; false when it came already.
        std::function<bool(std::int64_t id)> abandon;
        // Runs `fire` once after `delay`; the returned function cancels it.
        std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fire)> schedule;
        // Folds a status snapshot into the model, this account included.
        std::function<void(const Json& snapshot)> applySnapshot;
        // Asks the service for the status again.
        std::function<void()> refresh;
        std::function<void(Change)> willChange;
        // The toggle's answer; past it the toggle counts as failed.
        std::chrono::milliseconds toggleDeadline{10000};
    };

    explicit ReceiverAccount(Services services);
    ReceiverAccount(const ReceiverAccount&) = delete;
    ReceiverAccount& operator=(const ReceiverAccount&) = delete;

    // A status snapshot's management object (absent unless it is an object).
    void foldManagement(const Json& snapshot);
    // A status snapshot's sign-in values; each counts only with its exact JSON type.
    void foldSignIn(const Json& snapshot);

    bool signedIn() const { return signedIn_; }
    bool appAccountMatch() const { return appAccountMatch_; }
    const std::string& appAccountState() const { return appAccountState_; }
    const std::optional<Json>& management() const { return management_; }
    // The management object's "policy" object, or null; valid until the next fold.
    const Json* policy() const;
    // Signed in to the desktop app's own account, connected.
    bool connected() const { return signedIn_ && appAccountMatch_ && appAccountState_ == "connected"; }
    // The receiving policy can be changed from the tray.
    bool policyAvailable() const;
    // The policy is valid and belongs to the management object's account generation.
    bool policyOfThisAccount() const;
    // The account scope chat connection lists are read in, when there is one.
    std::optional<std::string> listScope() const;

    // Asks the service to flip the policy's "paused"; its answer is folded in.
    void toggleReceiving();

private:
    template <class Field, class Value>
    void set(Change change, Field& field, Value&& value)
    {
        if (services_.willChange) services_.willChange(change);
        field = std::forward<Value>(value);
    }

    Services services_;
    bool appAccountMatch_ = false;
    std::string appAccountState_ = "signedOut";
    bool signedIn_ = false;
    std::optional<Json> management_;
    std::function<void()> toggleDeadlineTask_;
    // Timers and answers that outlive this object find it expired.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
