#include "receiver/core/ReceiverAttentionActions.h"

#include "receiver/tray/ReceiverConnectionGuide.h"

#include <algorithm>
#include <utility>

ReceiverAttentionActions::ReceiverAttentionActions(Services services) : services_(std::move(services)) {}

void ReceiverAttentionActions::keyedAction(const std::string& key, std::string_view method, Json params,
                                      ReceiverTrayActionResult::Note (*note)(const Reply&, std::int64_t))
{
    if (services_.busy && services_.busy()) {
        auto notes = actionNotes_;
        notes[key] = ReceiverTrayActionResult::busyNote(now());
        set(Change::actionNotes, actionNotes_, std::move(notes));
        return;
    }
    if (const auto found = actionNotes_.find(key); found != actionNotes_.end() && found->second.working) return;
    auto notes = actionNotes_;
    notes[key] = ReceiverTrayActionResult::working(now());
    set(Change::actionNotes, actionNotes_, std::move(notes));
    const std::weak_ptr<bool> alive = alive_;
    const auto id = services_.request(method, std::move(params), [this, alive, key, note](Reply reply) {
        if (alive.expired()) return;
        auto answered = actionNotes_;
        answered[key] = note(reply, now());
        set(Change::actionNotes, actionNotes_, std::move(answered));
        services_.refresh();
    });
    if (!id) return;
    // A live service that stays silent would otherwise leave the item working,
    // and disabled, for good: it waits as long as a wake-again does. A late
    // answer then finds nobody, so it cannot end a later press's wait.
    services_.schedule(std::max(rewakeAnswerWithin_, 0.0), [this, alive, key, actionId = *id] {
        if (alive.expired()) return;
        if (!services_.abandon(actionId)) return;
        auto lapsed = actionNotes_;
        lapsed[key] = ReceiverTrayActionResult::noAnswer(now());
        set(Change::actionNotes, actionNotes_, std::move(lapsed));
        services_.refresh();
    });
}

void ReceiverAttentionActions::acknowledgeAttention(Host host)
{
    const std::string raw(ReceiverConnectionWizard::rawValue(host));
    keyedAction("acknowledge-" + raw, "hosts/acknowledgeAttention", Json{{"host", raw}},
                &ReceiverTrayActionResult::acknowledged);
}

void ReceiverAttentionActions::dismissEndedChats()
{
    keyedAction("dismiss-claude", "chats/dismissEnded", Json::object(), &ReceiverTrayActionResult::dismissed);
}

bool ReceiverAttentionActions::copyReconnectRequest(Host host)
{
    const std::string key = "copy-" + std::string(ReceiverConnectionWizard::rawValue(host));
    const auto text = ReceiverConnectionGuide::quickCopyRequest(ReceiverConnectionWizard::CopyPurpose::newChat,
                                                                services_.environment);
    const bool copied = text && services_.copyText && services_.copyText(*text);
    auto notes = actionNotes_;
    notes[key] = ReceiverTrayActionResult::copied(copied, now());
    set(Change::actionNotes, actionNotes_, std::move(notes));
    return copied;
}

void ReceiverAttentionActions::rewakeAttention(Host host)
{
    if (services_.busy && services_.busy()) {
        auto results = rewakeResults_;
        results[host] = ReceiverRewake::busyResult(now());
        set(Change::rewakeResults, rewakeResults_, std::move(results));
        return;
    }
    if (rewaking_.contains(host)) return;
    const std::uint64_t press = ++pressCount_;
    rewakePress_[host] = press;
    auto waiting = rewaking_;
    waiting.insert(host);
    set(Change::rewaking, rewaking_, std::move(waiting));
    auto results = rewakeResults_;
    results.erase(host);
    set(Change::rewakeResults, rewakeResults_, std::move(results));

    const double window = std::max(rewakeAnswerWithin_, 0.0);
    const std::weak_ptr<bool> alive = alive_;
    services_.schedule(window, [this, alive, host, press, window] {
        if (alive.expired() || rewakePress_[host] != press || !rewaking_.contains(host)) return;
        auto left = rewaking_;
        left.erase(host);
        set(Change::rewaking, rewaking_, std::move(left));
        auto shown = rewakeResults_;
        shown[host] = ReceiverRewake::noAnswer(now(), window);
        set(Change::rewakeResults, rewakeResults_, std::move(shown));
    });
    services_.request("hosts/rewake", Json{{"host", ReceiverConnectionWizard::rawValue(host)}},
                      [this, alive, host, press](Reply reply) {
                          // Only the answer to the latest press counts; a late one replaces the no-answer line.
                          if (alive.expired() || rewakePress_[host] != press) return;
                          auto left = rewaking_;
                          left.erase(host);
                          set(Change::rewaking, rewaking_, std::move(left));
                          auto shown = rewakeResults_;
                          shown[host] = ReceiverRewake::result(reply, now());
                          set(Change::rewakeResults, rewakeResults_, std::move(shown));
                          services_.refresh();
                      });
}

void ReceiverAttentionActions::reattach(Host host)
{
    if (services_.busy && services_.busy()) {
        auto results = reattachResults_;
        results[host] = ReceiverReattach::busyResult(now());
        set(Change::reattachResults, reattachResults_, std::move(results));
        return;
    }
    if (reattaching_.contains(host)) return;
    const std::uint64_t press = ++pressCount_;
    reattachPress_[host] = press;
    auto waiting = reattaching_;
    waiting.insert(host);
    set(Change::reattaching, reattaching_, std::move(waiting));
    auto results = reattachResults_;
    results.erase(host);
    set(Change::reattachResults, reattachResults_, std::move(results));

    // A live service that stays silent would otherwise keep the working line
    // forever; the reconnect waits as long as a wake-again does.
    const std::weak_ptr<bool> alive = alive_;
    services_.schedule(std::max(rewakeAnswerWithin_, 0.0), [this, alive, host, press] {
        if (alive.expired() || reattachPress_[host] != press || !reattaching_.contains(host)) return;
        auto left = reattaching_;
        left.erase(host);
        set(Change::reattaching, reattaching_, std::move(left));
        auto shown = reattachResults_;
        shown[host] = ReceiverReattach::noAnswer(now());
        set(Change::reattachResults, reattachResults_, std::move(shown));
    });
    services_.request("hosts/recover", Json{{"host", ReceiverConnectionWizard::rawValue(host)}},
                      [this, alive, host, press](Reply reply) {
                          if (alive.expired() || reattachPress_[host] != press) return;
                          auto left = reattaching_;
                          left.erase(host);
                          set(Change::reattaching, reattaching_, std::move(left));
                          auto shown = reattachResults_;
                          shown[host] = ReceiverReattach::result(reply, host, now());
                          set(Change::reattachResults, reattachResults_, std::move(shown));
                          services_.refresh();
                      });
}

void ReceiverAttentionActions::setTrayCard(std::optional<Host> host) { set(Change::trayCard, trayCard_, host); }

void ReceiverAttentionActions::showTrayDetail(const std::string& text)
{
    set(Change::trayDetail, trayDetail_, text);
    if (services_.presentDetail) services_.presentDetail();
}

bool ReceiverAttentionActions::copyTrayDetail()
{
    if (!trayDetail_ || trayDetail_->empty()) return false;
    return services_.copyText && services_.copyText(*trayDetail_);
}

std::map<std::string, ReceiverTrayActionResult::Note>
ReceiverAttentionActions::actionNotesShown(std::int64_t nowMs) const
{
    return ReceiverTrayActionResult::shown(actionNotes_, nowMs);
}

std::map<ReceiverAttentionActions::Host, ReceiverRewake::Result>
ReceiverAttentionActions::rewakeShown(std::int64_t nowMs) const
{
    return ReceiverRewake::shown(rewakeResults_, nowMs);
}

std::map<ReceiverAttentionActions::Host, ReceiverReattach::Result>
ReceiverAttentionActions::reattachShown(std::int64_t nowMs) const
{
    return ReceiverReattach::shown(reattachResults_, nowMs);
}
