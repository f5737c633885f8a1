/*
 * Drives the notification permission as a chain of asynchronous answers and routes notification
 * clicks to the open callback. Each request to the center passes a callback wrapped by onMain(),
 * which hops to the main thread and then continues only if the object still exists. prepare() asks
 * for the status and lets decide() either ask for permission or report, while refresh() only
 * reports and requestBanner() handles an explicit wish for banners. With no center, these three
 * return at once.
 */
#include "receiver/tray/ReceiverAttentionAlerts.h"

#include <utility>

std::shared_ptr<ReceiverAttentionAlerts> ReceiverAttentionAlerts::create(
    Open open, std::shared_ptr<ReceiverNotificationCenter> center, OnState onState, Hop hop)
{
    // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr
    // is required, because weak_from_this() yields an empty pointer otherwise and every answer
    // would be dropped.
    return std::shared_ptr<ReceiverAttentionAlerts>(
        new ReceiverAttentionAlerts(std::move(open), std::move(center), std::move(onState), std::move(hop)));
}

ReceiverAttentionAlerts::ReceiverAttentionAlerts(Open open, std::shared_ptr<ReceiverNotificationCenter> center,
                                                 OnState onState, Hop hop)
    : open_(std::move(open)), onState_(std::move(onState)), center_(std::move(center)), hop_(std::move(hop))
{
}

template <class Arg>
std::function<void(Arg)> ReceiverAttentionAlerts::onMain(std::function<void(ReceiverAttentionAlerts&, Arg)> work)
{
    // The closure carries its own copy of hop, so it can run on any thread even after the object
    // is gone. The weak pointer is locked only inside the hopped function, which keeps the
    // temporary strong reference, and a destruction it might cause, on the main thread.
    return [weak = weak_from_this(), hop = hop_, work = std::move(work)](Arg arg) {
        hop([weak, work, arg] {
            if (const auto self = weak.lock()) work(*self, arg);
        });
    };
}

void ReceiverAttentionAlerts::attachOnce()
{
    if (attached_) return;
    attached_ = true;
    center_->attach(weak_from_this());
}

void ReceiverAttentionAlerts::prepare()
{
    if (!center_) return;
    // Attaching comes before the checking_ test, and its own flag makes later calls harmless.
    attachOnce();
    // A second prepare() while the first is still waiting for an answer adds no second question.
    if (checking_) return;
    checking_ = true;
    center_->status(onMain<ReceiverNotificationAuthorization>(
        [](ReceiverAttentionAlerts& self, ReceiverNotificationAuthorization status) { self.decide(status, false); }));
}

void ReceiverAttentionAlerts::decide(ReceiverNotificationAuthorization status, bool requested)
{
    if (!center_) return;
    // For a first launch the path is notDetermined, request, status again, then decide(next,
    // true). The requested flag ends the chain: if the status is still notDetermined after asking,
    // it is reported instead of asked again.
    if (status == ReceiverNotificationAuthorization::notDetermined && !requested) {
        // The first launch asks once, for quiet delivery; `checking` stays set meanwhile.
        center_->request(ReceiverNotificationCenter::provisional | ReceiverNotificationCenter::alert
                             | ReceiverNotificationCenter::sound,
                         onMain<bool>([](ReceiverAttentionAlerts& self, bool) {
                             self.center_->status(self.onMain<ReceiverNotificationAuthorization>(
                                 [](ReceiverAttentionAlerts& again, ReceiverNotificationAuthorization next) {
                                     again.decide(next, true);
                                 }));
                         }));
        return;
    }
    checking_ = false;
    if (onState_) onState_(ReceiverNotificationStates::from(status));
}

void ReceiverAttentionAlerts::refresh()
{
    if (!center_) return;
    center_->status(onMain<ReceiverNotificationAuthorization>(
        [](ReceiverAttentionAlerts& self, ReceiverNotificationAuthorization status) {
            if (self.onState_) self.onState_(ReceiverNotificationStates::from(status));
        }));
}

void ReceiverAttentionAlerts::requestBanner(std::function<void()> openSettings)
{
    if (!center_) return;
    attachOnce();
    center_->status(onMain<ReceiverNotificationAuthorization>(
        [openSettings = std::move(openSettings)](ReceiverAttentionAlerts& self, ReceiverNotificationAuthorization status) {
            const auto report = [&self](ReceiverNotificationState state) {
                if (self.onState_) self.onState_(state);
            };
            // A denied permission is not requested again; the state is reported first and then the
            // caller's openSettings runs, if there is one.
            if (status == ReceiverNotificationAuthorization::denied) {
                report(ReceiverNotificationState::off);
                if (openSettings) openSettings();
                return;
            }
            if (status == ReceiverNotificationAuthorization::authorized) {
                report(ReceiverNotificationState::banner);
                return;
            }
            // Reached by every status other than denied and authorized. The granted flag in the
            // answer is ignored, since refresh() reads the resulting status and reports that.
            self.center_->request(
                ReceiverNotificationCenter::alert | ReceiverNotificationCenter::sound,
                self.onMain<bool>([](ReceiverAttentionAlerts& asked, bool) {
                    asked.refresh();
                }));
        }));
}

void ReceiverAttentionAlerts::didReceive(const std::optional<std::string>& host, const std::function<void()>& completion)
{
    std::optional<Host> target;
    // Only these two exact texts select a host; an absent or different value opens nothing.
    if (host == "codex") target = Host::codex;
    if (host == "claude") target = Host::claude;
    if (target) {
        hop_([weak = weak_from_this(), host = *target] {
            if (const auto self = weak.lock(); self && self->open_) self->open_(host);
        });
    }
    // Does not wait for the hopped open callback, so the notification system gets its answer even
    // when no window opens.
    if (completion) completion();
}
