// The receiver model's tray actions on chats that need attention: clear a
// host's attention, remove ended chats, copy a connection request, wake a
// host's chat again and reconnect its disconnected chats. Each leaves a result
// line for the tray; every service reply is followed by a status refresh.

#include "receiver/core/ReceiverModel.h"

#include "receiver/tray/ReceiverConnectionGuide.h"

#include <algorithm>
#include <memory>

namespace {

using TrayReply = ReceiverTrayActionResult::Reply;

TrayReply trayReply(const ReceiverModel::Reply& reply)
{
    if (reply) return *reply;
    return std::unexpected(reply.error().description);
}

} // namespace

void ReceiverModel::keyedAction(const std::string& key, std::string_view method, Json params,
                                ReceiverTrayActionResult::Note (*note)(const TrayReply&, std::int64_t))
{
    if (busy_) {
        auto notes = actionNotes_;
        notes[key] = ReceiverTrayActionResult::busyNote(now());
        set(Property::actionNotes, actionNotes_, std::move(notes));
        return;
    }
    if (const auto found = actionNotes_.find(key); found != actionNotes_.end() && found->second.working) return;
    auto notes = actionNotes_;
    notes[key] = ReceiverTrayActionResult::working(now());
    set(Property::actionNotes, actionNotes_, std::move(notes));
    const auto id = requestAction(method, std::move(params), [this, key, note](Reply reply) {
        auto answered = actionNotes_;
        answered[key] = note(trayReply(reply), now());
        set(Property::actionNotes, actionNotes_, std::move(answered));
        refresh();
    });
    if (!id) return;
    // A live service that stays silent would otherwise leave the item working,
    // and disabled, for good: it waits as long as a wake-again does. A late
    // answer then finds nobody, so it cannot end a later press's wait.
    schedule(std::max(rewakeAnswerWithin_, 0.0), [this, key, actionId = *id, alive = std::weak_ptr<bool>(alive_)] {
        const auto living = alive.lock();
        if (!living || !*living) return;
        if (callbacks_.erase(actionId) == 0) return;
        actionReplies_.erase(actionId);
        auto lapsed = actionNotes_;
        lapsed[key] = ReceiverTrayActionResult::noAnswer(now());
        set(Property::actionNotes, actionNotes_, std::move(lapsed));
        refresh();
    });
}

void ReceiverModel::acknowledgeAttention(Host host)
{
    const std::string raw(ReceiverConnectionWizard::rawValue(host));
    keyedAction("acknowledge-" + raw, "hosts/acknowledgeAttention", Json{{"host", raw}},
                &ReceiverTrayActionResult::acknowledged);
}

void ReceiverModel::dismissEndedChats()
{
    keyedAction("dismiss-claude", "chats/dismissEnded", Json::object(), &ReceiverTrayActionResult::dismissed);
}

bool ReceiverModel::copyReconnectRequest(Host host)
{
    const std::string key = "copy-" + std::string(ReceiverConnectionWizard::rawValue(host));
    const auto text =
        ReceiverConnectionGuide::quickCopyRequest(ReceiverConnectionWizard::CopyPurpose::newChat, displayEnvironment_);
    const bool copied = text && system_.copyText && system_.copyText(*text);
    auto notes = actionNotes_;
    notes[key] = ReceiverTrayActionResult::copied(copied, now());
    set(Property::actionNotes, actionNotes_, std::move(notes));
    return copied;
}

void ReceiverModel::rewakeAttention(Host host)
{
    if (busy_) {
        auto results = rewakeResults_;
        results[host] = ReceiverRewake::busyResult(now());
        set(Property::rewakeResults, rewakeResults_, std::move(results));
        return;
    }
    if (rewaking_.contains(host)) return;
    const std::uint64_t press = ++pressCount_;
    rewakePress_[host] = press;
    auto waiting = rewaking_;
    waiting.insert(host);
    set(Property::rewaking, rewaking_, std::move(waiting));
    auto results = rewakeResults_;
    results.erase(host);
    set(Property::rewakeResults, rewakeResults_, std::move(results));

    const double window = std::max(rewakeAnswerWithin_, 0.0);
    std::weak_ptr<bool> alive = alive_;
    schedule(window, [this, alive, host, press, window] {
        if (alive.expired() || rewakePress_[host] != press || !rewaking_.contains(host)) return;
        auto left = rewaking_;
        left.erase(host);
        set(Property::rewaking, rewaking_, std::move(left));
        auto shown = rewakeResults_;
        shown[host] = ReceiverRewake::noAnswer(now(), window);
        set(Property::rewakeResults, rewakeResults_, std::move(shown));
    });
    requestAction("hosts/rewake", Json{{"host", ReceiverConnectionWizard::rawValue(host)}},
            [this, host, press](Reply reply) {
                // Only the answer to the latest press counts; a late one replaces the no-answer line.
                if (rewakePress_[host] != press) return;
                auto left = rewaking_;
                left.erase(host);
                set(Property::rewaking, rewaking_, std::move(left));
                auto shown = rewakeResults_;
                shown[host] = ReceiverRewake::result(trayReply(reply), now());
                set(Property::rewakeResults, rewakeResults_, std::move(shown));
                refresh();
            });
}

void ReceiverModel::reattach(Host host)
{
    if (busy_) {
        auto results = reattachResults_;
        results[host] = ReceiverReattach::busyResult(now());
        set(Property::reattachResults, reattachResults_, std::move(results));
        return;
    }
    if (reattaching_.contains(host)) return;
    const std::uint64_t press = ++pressCount_;
    reattachPress_[host] = press;
    auto waiting = reattaching_;
    waiting.insert(host);
    set(Property::reattaching, reattaching_, std::move(waiting));
    auto results = reattachResults_;
    results.erase(host);
    set(Property::reattachResults, reattachResults_, std::move(results));

    // A live service that stays silent would otherwise keep the working line
    // forever; the reconnect waits as long as a wake-again does.
    std::weak_ptr<bool> alive = alive_;
    schedule(std::max(rewakeAnswerWithin_, 0.0), [this, alive, host, press] {
        if (alive.expired() || reattachPress_[host] != press || !reattaching_.contains(host)) return;
        auto left = reattaching_;
        left.erase(host);
        set(Property::reattaching, reattaching_, std::move(left));
        auto shown = reattachResults_;
        shown[host] = ReceiverReattach::noAnswer(now());
        set(Property::reattachResults, reattachResults_, std::move(shown));
    });
    requestAction("hosts/recover", Json{{"host", ReceiverConnectionWizard::rawValue(host)}},
            [this, host, press](Reply reply) {
                if (reattachPress_[host] != press) return;
                auto left = reattaching_;
                left.erase(host);
                set(Property::reattaching, reattaching_, std::move(left));
                auto shown = reattachResults_;
                shown[host] = ReceiverReattach::result(trayReply(reply), host, now());
                set(Property::reattachResults, reattachResults_, std::move(shown));
                refresh();
            });
}

void ReceiverModel::showTrayDetail(const std::string& text)
{
    set(Property::trayDetail, trayDetail_, text);
    if (presentTrayDetail) presentTrayDetail();
}

bool ReceiverModel::copyTrayDetail()
{
    if (!trayDetail_ || trayDetail_->empty()) return false;
    return system_.copyText && system_.copyText(*trayDetail_);
}

std::map<std::string, ReceiverTrayActionResult::Note> ReceiverModel::actionNotesShown(std::int64_t nowMs) const
{
    return ReceiverTrayActionResult::shown(actionNotes_, nowMs);
}

std::map<ReceiverModel::Host, ReceiverRewake::Result> ReceiverModel::rewakeShown(std::int64_t nowMs) const
{
    return ReceiverRewake::shown(rewakeResults_, nowMs);
}

std::map<ReceiverModel::Host, ReceiverReattach::Result> ReceiverModel::reattachShown(std::int64_t nowMs) const
{
    return ReceiverReattach::shown(reattachResults_, nowMs);
}
