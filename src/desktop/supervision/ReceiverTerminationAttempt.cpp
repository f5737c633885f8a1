/*
 * Hands the receiver's account over by writing a request file and polling for the service's
 * response while the lease still names this app. start() puts run() on a worker thread, whose
 * outcome goes into completed_ under the lock, where result() reads it without waiting for the
 * thread. run() can also be called directly, and then it leaves completed_ untouched.
 */
#include "desktop/supervision/ReceiverTerminationAttempt.h"

#include "common/StrictJson.h"

namespace {

using Clock = std::chrono::steady_clock;

bool sameText(const StrictJson::Json& object, std::string_view key, std::string_view expected)
{
    const auto* value = StrictJson::member(object, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

} // namespace

ReceiverTerminationAttempt::ReceiverTerminationAttempt(ReceiverConsentStore store, nlohmann::json request,
                                                       std::string owner, std::string nonce, std::int64_t epoch,
                                                       std::chrono::milliseconds within)
    : store_(std::move(store)), request_(std::move(request)), owner_(std::move(owner)), nonce_(std::move(nonce)),
      epoch_(epoch), within_(within)
{
}

// The worker uses members through `this`, so it has to finish before they are destroyed;
// destroying a joinable std::thread would also terminate the program.
ReceiverTerminationAttempt::~ReceiverTerminationAttempt()
{
    // The wait is bounded by its deadline, so joining cannot hang the quit.
    if (worker_.joinable()) worker_.join();
}

void ReceiverTerminationAttempt::start()
{
    // The thread is joined only in the destructor, so it stays joinable after finishing and a late
    // second call is ignored too.
    if (worker_.joinable()) return;
    worker_ = std::thread([this] {
        // Runs outside the lock; otherwise result() would block the main thread for the whole
        // wait.
        const bool outcome = run();
        const std::lock_guard guard(lock_);
        completed_ = outcome;
    });
}

std::optional<bool> ReceiverTerminationAttempt::result() const
{
    const std::lock_guard guard(lock_);
    return completed_;
}

bool ReceiverTerminationAttempt::leaseHolds(std::string_view lease, std::string_view owner, std::string_view nonce)
{
    const auto object = StrictJson::parseObject(lease);
    return object && !object->empty() && sameText(*object, "appInstanceId", owner) && sameText(*object, "nonce", nonce);
}

// Absent and false differ for run(): absent keeps it polling, while false ends the wait as a
// refusal.
std::optional<bool> ReceiverTerminationAttempt::answer(std::string_view response, std::string_view requestId,
                                                       std::string_view owner, std::string_view nonce)
{
    const auto object = StrictJson::parseObject(response);
    // Exactly five members, together with the five names checked below, leaves no room for an
    // extra key.
    if (!object || object->size() != 5) return std::nullopt;
    for (const char* key : {"version", "requestId", "appInstanceId", "nonce", "status"}) {
        if (!object->contains(key)) return std::nullopt;
    }
    if (StrictJson::exactInteger(StrictJson::member(*object, "version")) != 1) return std::nullopt;
    if (!sameText(*object, "requestId", requestId) || !sameText(*object, "appInstanceId", owner)
        || !sameText(*object, "nonce", nonce)) {
        return std::nullopt;
    }
    return sameText(*object, "status", "detached") || sameText(*object, "status", "idle");
}

bool ReceiverTerminationAttempt::run() const
{
    const auto* idValue = StrictJson::member(request_, "requestId");
    const std::string requestId = idValue != nullptr && idValue->is_string() ? idValue->get<std::string>() : "";
    bool outcome = false;
    // nlohmann's objects keep their keys sorted; dump() writes no white space.
    std::string bytes;
    try {
        bytes = request_.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not valid UTF-8 makes dump() throw. Empty bytes then skip the write and the
        // wait, and the outcome stays false.
        bytes.clear();
    }
    if (!bytes.empty() && store_.write(requestName, bytes)) {
        const auto deadline = Clock::now() + within_;
        while (Clock::now() < deadline) {
            // The lease is read before the response in each round, so a lost lease ends the wait
            // with false even if an answer lies ready.
            const auto lease = store_.read(leaseName);
            if (!lease || !*lease || !leaseHolds(**lease, owner_, nonce_)) break;
            const auto response = store_.read(responseName);
            if (!response) break;
            if (*response) {
                // Text that is not JSON ends the wait, whereas valid JSON that answers another
                // request is passed over until the deadline.
                if (!StrictJson::parse(**response)) break;
                if (const auto answered = answer(**response, requestId, owner_, nonce_)) {
                    outcome = *answered;
                    break;
                }
            }
            std::this_thread::sleep_for(poll);
        }
    }
    // Both removals run on each of these paths, a failed write included, and name this request's
    // id and nonce as the fields to match. Their results do not change the outcome.
    const std::map<std::string, std::string> matching{{"requestId", requestId}, {"nonce", nonce_}};
    (void)store_.remove(requestName, matching);
    (void)store_.remove(responseName, matching);
    return outcome;
}
