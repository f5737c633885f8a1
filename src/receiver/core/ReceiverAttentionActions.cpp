/*
 * Turns a press in the tray into a service request and a result line that goes from working to
 * answered or unanswered. Requests take one of two paths: keyedAction() keeps a note per key,
 * while hostAction() keeps a waiting set and a result per host. Both refuse a press while another
 * operation is busy, ignore a repeat while one is pending, and pair the request with a timer.
 * State is replaced through set(), which announces the change first. Callbacks hold a weak
 * reference to alive_ and check it before they touch the object.
 */
#include "receiver/core/ReceiverAttentionActions.h"

#include "receiver/tray/ReceiverConnectionGuide.h"

#include <algorithm>
#include <utility>

// The braces fill each HostAction in the order its fields are declared: method, the two change
// kinds, the busy, lapsed and answered functions, then three empty containers. Reordering the
// struct means reordering these lists. The lambdas capture nothing, so they convert to the plain
// function pointers the struct holds.
ReceiverAttentionActions::ReceiverAttentionActions(Services services)
    : services_(std::move(services)),
      rewake_{"hosts/rewake", Change::rewaking, Change::rewakeResults, &ReceiverRewake::busyResult,
              [](std::int64_t at, double seconds) { return ReceiverRewake::noAnswer(at, seconds); },
              [](const Reply& reply, Host, std::int64_t at) { return ReceiverRewake::result(reply, at); }, {}, {}, {}},
      // The reconnect's no-answer line names no window, and its result names the host's wait.
      reattach_{"hosts/recover", Change::reattaching, Change::reattachResults, &ReceiverReattach::busyResult,
                [](std::int64_t at, double) { return ReceiverReattach::noAnswer(at); }, &ReceiverReattach::result,
                {}, {}, {}}
{
}

// The key identifies both the note and the pending action, so actions with different keys can run
// side by side. `note` turns the reply into the line to show.
void ReceiverAttentionActions::keyedAction(const std::string& key, std::string_view method, Json params,
                                      ReceiverTrayActionResult::Note (*note)(const Reply&, std::int64_t))
{
    if (services_.busy && services_.busy()) {
        // Edits a copy, so that set() can announce the change while the field still holds its old
        // value.
        auto notes = actionNotes_;
        notes[key] = ReceiverTrayActionResult::busyNote(now());
        set(Change::actionNotes, actionNotes_, std::move(notes));
        return;
    }
    if (const auto found = actionNotes_.find(key); found != actionNotes_.end() && found->second.working) return;
    auto notes = actionNotes_;
    // The working note must be in place before the request goes out: the service may answer during
    // the call, and a later working note would overwrite that answer.
    notes[key] = ReceiverTrayActionResult::working(now());
    set(Change::actionNotes, actionNotes_, std::move(notes));
    const std::weak_ptr<bool> alive = alive_;
    const auto id = services_.request(method, std::move(params), [this, alive, key, note](Reply reply) {
        if (alive.expired()) return;
        // Copies the map afresh, because notes under other keys may have changed since the press.
        auto answered = actionNotes_;
        answered[key] = note(reply, now());
        set(Change::actionNotes, actionNotes_, std::move(answered));
        services_.refresh();
    });
    // No id means the answer has already been handled, so there is nothing to time out.
    if (!id) return;
    // A live service that stays silent would otherwise leave the item working,
    // and disabled, for good: it waits as long as a wake-again does. A late
    // answer then finds nobody, so it cannot end a later press's wait.
    services_.schedule(std::max(rewakeAnswerWithin_, 0.0), [this, alive, key, actionId = *id] {
        if (alive.expired()) return;
        // Decides the race between timer and answer: false means the answer came first, and its
        // note stands.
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

// Uses one fixed key, so a second press is ignored while the first is working. The parameters are
// an explicit empty object, since a default-constructed Json would be null.
void ReceiverAttentionActions::dismissEndedChats()
{
    keyedAction("dismiss-claude", "chats/dismissEnded", Json::object(), &ReceiverTrayActionResult::dismissed);
}

// Works without the service, so the note is final at once and no refresh follows. Failure leaves a
// note too.
bool ReceiverAttentionActions::copyReconnectRequest(Host host)
{
    const std::string key = "copy-" + std::string(ReceiverConnectionWizard::rawValue(host));
    const auto text = ReceiverConnectionGuide::quickCopyRequest(ReceiverConnectionWizard::CopyPurpose::newChat,
                                                                services_.environment);
    // False when there is no text for this environment, no pasteboard callback, or the pasteboard
    // refused.
    const bool copied = text && services_.copyText && services_.copyText(*text);
    auto notes = actionNotes_;
    notes[key] = ReceiverTrayActionResult::copied(copied, now());
    set(Change::actionNotes, actionNotes_, std::move(notes));
    return copied;
}

// Press numbers tell old callbacks from current ones. Say press 1 gets no answer in time: the
// timer clears the wait and shows the no-answer line. If the host is pressed again as press 2, a
// late answer to press 1 finds latest at 2 and is dropped. Without that second press latest is
// still 1, so the late answer replaces the line.
template <class Result>
void ReceiverAttentionActions::hostAction(HostAction<Result>& action, Host host)
{
    if (services_.busy && services_.busy()) {
        auto results = action.results;
        results[host] = action.busy(now());
        set(action.resultsChange, action.results, std::move(results));
        return;
    }
    if (action.waiting.contains(host)) return;
    // Both actions draw from one counter, but each records the latest press per host on its own,
    // so a reconnect does not void a wake-again.
    const std::uint64_t press = ++pressCount_;
    action.latest[host] = press;
    auto waiting = action.waiting;
    waiting.insert(host);
    set(action.waitingChange, action.waiting, std::move(waiting));
    // Removes the previous result, so an old outcome is not shown beside the new wait.
    auto results = action.results;
    results.erase(host);
    set(action.resultsChange, action.results, std::move(results));

    // A live service that stays silent would otherwise keep the host waiting
    // for good; every host action waits as long as a wake-again does.
    const double window = std::max(rewakeAnswerWithin_, 0.0);
    const std::weak_ptr<bool> alive = alive_;
    // Unlike keyedAction(), this arms the timer before sending, as it needs no request id. If the
    // answer comes during the request call, the timer later finds the host no longer waiting.
    // `action` is a member captured by reference, so it is valid only while alive_ is.
    services_.schedule(window, [this, &action, alive, host, press, window] {
        if (alive.expired() || action.latest[host] != press || !action.waiting.contains(host)) return;
        auto left = action.waiting;
        left.erase(host);
        set(action.waitingChange, action.waiting, std::move(left));
        auto shown = action.results;
        shown[host] = action.lapsed(now(), window);
        set(action.resultsChange, action.results, std::move(shown));
    });
    // The request's id is not kept and the request is never abandoned, which is what lets a late
    // answer still arrive.
    services_.request(action.method, Json{{"host", ReceiverConnectionWizard::rawValue(host)}},
                      [this, &action, alive, host, press](Reply reply) {
                          // Only the answer to the latest press counts; a late one replaces the no-answer line.
                          if (alive.expired() || action.latest[host] != press) return;
                          auto left = action.waiting;
                          left.erase(host);
                          set(action.waitingChange, action.waiting, std::move(left));
                          auto shown = action.results;
                          shown[host] = action.answered(reply, host, now());
                          set(action.resultsChange, action.results, std::move(shown));
                          services_.refresh();
                      });
}

void ReceiverAttentionActions::rewakeAttention(Host host) { hostAction(rewake_, host); }

void ReceiverAttentionActions::reattach(Host host) { hostAction(reattach_, host); }

void ReceiverAttentionActions::setTrayCard(std::optional<Host> host) { set(Change::trayCard, trayCard_, host); }

// The text is stored before the presenter runs, so the presenter can read it through trayDetail().
void ReceiverAttentionActions::showTrayDetail(const std::string& text)
{
    set(Change::trayDetail, trayDetail_, text);
    if (services_.presentDetail) services_.presentDetail();
}

bool ReceiverAttentionActions::copyTrayDetail()
{
    // With no detail text, or an empty one, the pasteboard is left as it was.
    if (!trayDetail_ || trayDetail_->empty()) return false;
    return services_.copyText && services_.copyText(*trayDetail_);
}

// Selects from the stored notes for the given time and leaves them unchanged, so drawing the tray
// announces no change.
std::map<std::string, ReceiverTrayActionResult::Note>
ReceiverAttentionActions::actionNotesShown(std::int64_t nowMs) const
{
    return ReceiverTrayActionResult::shown(actionNotes_, nowMs);
}

std::map<ReceiverAttentionActions::Host, ReceiverRewake::Result>
ReceiverAttentionActions::rewakeShown(std::int64_t nowMs) const
{
    return ReceiverRewake::shown(rewake_.results, nowMs);
}

std::map<ReceiverAttentionActions::Host, ReceiverReattach::Result>
ReceiverAttentionActions::reattachShown(std::int64_t nowMs) const
{
    return ReceiverReattach::shown(reattach_.results, nowMs);
}
