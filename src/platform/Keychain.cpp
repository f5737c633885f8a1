/*
 * Stores and reads secrets by service and account through libsecret, giving blocking calls with a
 * deadline over its asynchronous API. Each read or add builds a Call, which owns a main context, a
 * cancellable and a timer, and runs its steps one after another through Call::await: open the
 * service, search, unlock if needed, then load or create. The steps share that one deadline. Since
 * separate writers can each create an item, read and add both settle on the oldest match, as
 * ordered by older. A Call must be built, used and destroyed on the same thread.
 */
#include "platform/Keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace Platform {

namespace {

using Error = Keychain::Error;

const SecretSchema* schema()
{
    // Items are matched by service and account alone, whoever stored them.
    static const SecretSchema value = [] {
        // Zero-filled, so the entry after the two attributes has a null name, which ends the list
        // for libsecret.
        SecretSchema s{};
        s.name = "com.movra.ReceiverInstallation";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &value;
}

// Owns one reference that the caller already holds: construction adds none, the destructor drops
// it, and a move leaves the source null so that it is dropped only once.
template <typename T>
struct GObjectRef {
    T* object = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* owned) : object(owned) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    GObjectRef(GObjectRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    ~GObjectRef()
    {
        if (object) g_object_unref(object);
    }
    T* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

struct ErrorRef {
    GError* error = nullptr;
    ErrorRef() = default;
    ErrorRef(const ErrorRef&) = delete;
    ErrorRef& operator=(const ErrorRef&) = delete;
    ~ErrorRef()
    {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

// One call's private main context: async results arrive here, and a timer on
// it cancels everything still pending when the deadline passes.
class Call final {
public:
    explicit Call(Keychain::Clock::time_point deadline)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new())
    {
        // GIO delivers a result to the context that was the thread's default when the operation
        // started, so this push has to come before any await.
        g_main_context_push_thread_default(context_);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Keychain::Clock::now());
        // A past deadline becomes 0 and a far one at most 86,400,000 ms, so the cast to guint
        // below cannot wrap; 1.5 s left gives 1500.
        const auto ms = std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000);
        // Cancels before the first operation starts instead of waiting for the timer to be
        // dispatched. The timer is still attached, to set expired_ and start the grace period.
        if (ms == 0) g_cancellable_cancel(cancellable_);
        timer_ = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(timer_, &Call::expire, this, nullptr);
        g_source_attach(timer_, context_);
    }
    ~Call()
    {
        // Both timers go before the loop below, which could otherwise run expire or giveUp during
        // teardown.
        g_source_destroy(timer_);
        g_source_unref(timer_);
        if (grace_) {
            g_source_destroy(grace_);
            g_source_unref(grace_);
        }
        // Let cancelled operations deliver their last callbacks before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {}
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const { return expired_; }

    // Starts an async operation with (callback, data) and waits for its
    // result. After the deadline the operation is cancelled; one that still
    // does not finish (libsecret waits for a dismissed prompt to confirm) is
    // abandoned after a short grace, and the answer is empty.
    template <typename Start>
    GObjectRef<GAsyncResult> await(Start&& start)
    {
        // On the heap because the callback may come after this function has returned: await frees
        // a slot that got its result, deliver frees an abandoned one. graceOver_ is never reset,
        // so once the grace has passed, a later await on the same Call no longer waits.
        auto* slot = new Slot;
        start(&Call::deliver, slot);
        while (!slot->result && !graceOver_) g_main_context_iteration(context_, TRUE);
        if (!slot->result) {
            slot->abandoned = true; // freed by its callback, if that ever comes
            return GObjectRef<GAsyncResult>();
        }
        GObjectRef<GAsyncResult> result(slot->result);
        delete slot;
        return result;
    }

    Error failure(const GError* error) const
    {
        // An error after the deadline counts as a timeout whatever its code, since the cancelling
        // may have caused it. The cancelled code is tested too because a Call built with no time
        // left cancels before expired_ is set.
        if (expired_ || (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) return Error::timedOut;
        return Error::unavailable;
    }

private:
    struct Slot {
        GAsyncResult* result = nullptr;
        bool abandoned = false;
    };
    static void deliver(GObject*, GAsyncResult* result, gpointer data)
    {
        auto* slot = static_cast<Slot*>(data);
        if (slot->abandoned) {
            delete slot;
            return;
        }
        slot->result = static_cast<GAsyncResult*>(g_object_ref(result));
    }
    // First stage of giving up: cancels the pending operation and starts the timer that lets await
    // stop. With 5 s left at construction, cancelling comes at about 5 s and abandoning at about
    // 5.2 s.
    static gboolean expire(gpointer data)
    {
        auto* self = static_cast<Call*>(data);
        self->expired_ = true;
        g_cancellable_cancel(self->cancellable_);
        self->grace_ = g_timeout_source_new(static_cast<guint>(abandonAfter.count()));
        g_source_set_callback(self->grace_, &Call::giveUp, self, nullptr);
        g_source_attach(self->grace_, self->context_);
        return G_SOURCE_REMOVE;
    }
    static gboolean giveUp(gpointer data)
    {
        static_cast<Call*>(data)->graceOver_ = true;
        return G_SOURCE_REMOVE;
    }

    static constexpr std::chrono::milliseconds abandonAfter{200};

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    GSource* grace_ = nullptr;
    bool expired_ = false;
    bool graceOver_ = false;
};

// The table has no free functions and borrows the strings, so the Item must outlive it. GLib's
// untyped pointers need the const_cast.
struct Attributes {
    GHashTable* table;
    explicit Attributes(const Keychain::Item& item) : table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(item.service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(item.account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

const char* objectPath(SecretItem* item)
{
    return g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item));
}

// The oldest item first; the service's object paths name items in creation
// order, so a longer path (a larger number) is the younger one.
bool older(SecretItem* a, SecretItem* b)
{
    // Creation times count whole seconds, so two racing writers can tie. The path length then
    // decides before the text: a path ending in /9 is older than one ending in /10, though strcmp
    // alone would put /10 first.
    const guint64 ca = secret_item_get_created(a);
    const guint64 cb = secret_item_get_created(b);
    if (ca != cb) return ca < cb;
    const std::size_t la = std::strlen(objectPath(a));
    const std::size_t lb = std::strlen(objectPath(b));
    if (la != lb) return la < lb;
    return std::strcmp(objectPath(a), objectPath(b)) < 0;
}

// Owns the list and a reference to each item in it. oldest lends a pointer that is good only while
// this object lives, and answers null for an empty list.
class Items final {
public:
    explicit Items(GList* list) : list_(list) {}
    ~Items() { g_list_free_full(list_, g_object_unref); }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    Items(Items&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    Items& operator=(Items&&) = delete;
    SecretItem* oldest() const
    {
        SecretItem* best = nullptr;
        for (GList* l = list_; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (!best || older(item, best)) best = item;
        }
        return best;
    }

private:
    GList* list_;
};

class SecretServiceKeychain final : public Keychain {
public:
    // Answers an empty optional when no item matches, which is not an error. A locked item fails
    // with interactionRequired unless interactive is set, because unlocking may prompt.
    std::expected<std::optional<std::string>, Error> read(const Item& item, bool interactive,
                                                           Clock::time_point deadline) override
    {
        Call call(deadline);
        auto service = open(call);
        if (!service) return std::unexpected(service.error());
        auto items = search(call, service->get(), item, SECRET_SEARCH_ALL);
        if (!items) return std::unexpected(items.error());
        SecretItem* found = items->oldest();
        if (!found) return std::optional<std::string>{};
        if (secret_item_get_locked(found)) {
            if (!interactive) return std::unexpected(Error::interactionRequired);
            if (auto unlocked = unlock(call, service->get(), found); !unlocked) return std::unexpected(unlocked.error());
        }
        // The lambda runs inside await before it starts waiting, so capturing by reference is
        // enough. found stays valid because items is still in scope.
        auto loaded = call.await([&](GAsyncReadyCallback done, gpointer data) {
            secret_item_load_secret(found, call.cancellable(), done, data);
        });
        if (!loaded) return std::unexpected(Error::timedOut);
        ErrorRef error;
        if (!secret_item_load_secret_finish(found, loaded.get(), error.out())) {
            return std::unexpected(call.failure(error.error));
        }
        SecretValue* value = secret_item_get_secret(found);
        if (!value) return std::unexpected(Error::unavailable);
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Copied by length, so NUL bytes survive, and before the unref, which may free the buffer.
        std::string secret(bytes, length);
        secret_value_unref(value);
        return std::optional<std::string>(std::move(secret));
    }

    std::expected<void, Error> add(const Item& item, std::string_view label, std::string_view secret,
                                   Clock::time_point deadline) override
    {
        Call call(deadline);
        auto service = open(call);
        if (!service) return std::unexpected(service.error());
        {
            // Only an early answer: another writer can still create an item after this search, so
            // the search after the creation decides.
            auto existing = search(call, service->get(), item, SECRET_SEARCH_ALL);
            if (!existing) return std::unexpected(existing.error());
            if (existing->oldest()) return std::unexpected(Error::duplicate);
        }
        auto collectionResult = call.await([&](GAsyncReadyCallback done, gpointer data) {
            secret_collection_for_alias(service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                        call.cancellable(), done, data);
        });
        if (!collectionResult) return std::unexpected(Error::timedOut);
        ErrorRef error;
        GObjectRef<SecretCollection> collection(secret_collection_for_alias_finish(collectionResult.get(), error.out()));
        if (!collection) return std::unexpected(call.failure(error.error));
        if (secret_collection_get_locked(collection.get())) {
            if (auto unlocked = unlock(call, service->get(), collection.get()); !unlocked) {
                return std::unexpected(unlocked.error());
            }
        }
        const std::string labelText(label);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        Attributes attributes(item);
        auto created = call.await([&](GAsyncReadyCallback done, gpointer data) {
            // CREATE_NONE does not replace a matching item, so racing writers each get an item of
            // their own for the search below to compare.
            secret_item_create(collection.get(), schema(), attributes.table, labelText.c_str(), value,
                               SECRET_ITEM_CREATE_NONE, call.cancellable(), done, data);
        });
        secret_value_unref(value);
        if (!created) return std::unexpected(Error::timedOut);
        ErrorRef createError;
        GObjectRef<SecretItem> ours(secret_item_create_finish(created.get(), createError.out()));
        if (!ours) return std::unexpected(call.failure(createError.error));

        // Suppose A and B both found nothing, then created items ending in /7 and /8 in the same
        // second. B sees /7 as the oldest, deletes /8 and answers duplicate; A sees its own item
        // and succeeds. This relies on older giving both writers the same order.
        auto all = search(call, service->get(), item, SECRET_SEARCH_ALL);
        if (!all) return std::unexpected(all.error());
        SecretItem* winner = all->oldest();
        if (winner && std::strcmp(objectPath(winner), objectPath(ours.get())) != 0) {
            // Another writer came first: ours was never read by anyone who
            // could see theirs, so it goes, and the caller reads theirs.
            auto deleted = call.await([&](GAsyncReadyCallback done, gpointer data) {
                secret_item_delete(ours.get(), call.cancellable(), done, data);
            });
            // The answer is duplicate even if the delete failed; a leftover is younger than the
            // winner, so read passes it over while the winner exists.
            ErrorRef ignored;
            if (deleted) secret_item_delete_finish(ours.get(), deleted.get(), ignored.out());
            return std::unexpected(Error::duplicate);
        }
        return {};
    }

private:
    static std::expected<GObjectRef<SecretService>, Error> open(Call& call)
    {
        auto result = call.await([&](GAsyncReadyCallback done, gpointer data) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, call.cancellable(), done, data);
        });
        if (!result) return std::unexpected(Error::timedOut);
        ErrorRef error;
        GObjectRef<SecretService> service(secret_service_open_finish(result.get(), error.out()));
        if (!service) return std::unexpected(call.failure(error.error));
        return service;
    }

    // A racing writer may delete its own item between the service's answer
    // and the look-up of that item's properties; the search then fails and is
    // asked again.
    static std::expected<Items, Error> search(Call& call, SecretService* service, const Item& item, SecretSearchFlags flags)
    {
        // At most five tries, without a pause and all under the Call's deadline. A timeout ends
        // the loop at once, as the cancellable stays cancelled and a new try could not succeed.
        for (int attempt = 1;; ++attempt) {
            auto found = searchOnce(call, service, item, flags);
            if (found || found.error() == Error::timedOut || attempt == 5) return found;
        }
    }

    static std::expected<Items, Error> searchOnce(Call& call, SecretService* service, const Item& item, SecretSearchFlags flags)
    {
        Attributes attributes(item);
        auto result = call.await([&](GAsyncReadyCallback done, gpointer data) {
            secret_service_search(service, schema(), attributes.table, flags, call.cancellable(), done, data);
        });
        if (!result) return std::unexpected(Error::timedOut);
        ErrorRef error;
        GList* list = secret_service_search_finish(service, result.get(), error.out());
        // The error is tested and not the list, because a null list is also how GLib shows a
        // search with no match.
        if (error.error) {
            g_list_free_full(list, g_object_unref);
            return std::unexpected(call.failure(error.error));
        }
        return std::expected<Items, Error>(std::in_place, list);
    }

    // Unlocking may show the service's prompt; the deadline dismisses it.
    template <typename Object>
    static std::expected<void, Error> unlock(Call& call, SecretService* service, Object* object)
    {
        GList objects{};
        objects.data = object;
        auto result = call.await([&](GAsyncReadyCallback done, gpointer data) {
            secret_service_unlock(service, &objects, call.cancellable(), done, data);
        });
        if (!result) return std::unexpected(Error::timedOut);
        ErrorRef error;
        GList* unlocked = nullptr;
        const gint count = secret_service_unlock_finish(service, result.get(), &unlocked, error.out());
        g_list_free_full(unlocked, g_object_unref);
        if (error.error) return std::unexpected(call.failure(error.error));
        // No error and nothing unlocked is taken as a dismissed prompt: timedOut if the deadline
        // had passed, otherwise a refusal.
        if (count < 1) return std::unexpected(call.expired() ? Error::timedOut : Error::denied);
        return {};
    }
};

} // namespace

const char* describe(Keychain::Error error)
{
    switch (error) {
    case Error::duplicate: return "duplicate";
    case Error::interactionRequired: return "interaction required";
    case Error::denied: return "denied";
    case Error::unavailable: return "unavailable";
    case Error::timedOut: return "timed out";
    }
    return "unknown";
}

// Contacts nothing yet; each read or add opens the service itself.
std::unique_ptr<Keychain> secretServiceKeychain() { return std::make_unique<SecretServiceKeychain>(); }

} // namespace Platform
