// Runs on a private session bus with a throw-away gnome-keyring-daemon
// (tests/support/secret-service-session.sh).

#include "platform/Keychain.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Handed to the started children, so that they find the same private session bus as this process.
extern char** environ;

using namespace std::chrono_literals;
using Platform::Keychain;

namespace {

// The tests that add this item through the keychain require it to be absent at first, and the
// racing one compares against secrets of its own making. Each therefore needs a keyring that no
// earlier test has filled.
const Keychain::Item item{"com.movra.web-desktop.dev.receiver-installation.v1", "receiver-installation-v1"};

// The deadline counts from the moment of the call, so it has to be made anew for each operation.
Keychain::Clock::time_point in(std::chrono::milliseconds span) { return Keychain::Clock::now() + span; }

// Zero stands for no daemon given. It must be ruled out before signalling, since kill with pid 0
// reaches the whole process group of the caller.
pid_t keyringPid()
{
    const char* text = std::getenv("MOVRA_TEST_KEYRING_PID");
    return text ? static_cast<pid_t>(std::atoi(text)) : 0;
}

// Direct Secret Service look-ups, apart from the layer under test.
int itemCount(const Keychain::Item& which)
{
    // The table is made without destroy functions and only borrows the strings, so `which` has to
    // outlive it.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(which.service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(which.account.c_str()));
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    // SECRET_SEARCH_ALL is what makes the count meaningful: without it, a search returns at most
    // one item and a duplicate would go unseen.
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    g_hash_table_unref(attributes);
    return count;
}

// The caller owns both references and has to release them. The service is set even if null is
// returned, so it needs releasing in that case too.
SecretCollection* defaultCollection(SecretService** service)
{
    *service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    // Right after an abandoned prompt the daemon may still be busy activating its
    // prompter and fail a look-up; on a loaded machine that takes a while.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Fifty attempts with 100 ms after each give the daemon at least five seconds before this
        // gives up.
        if (auto* collection = secret_collection_for_alias_sync(
                *service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr)) {
            return collection;
        }
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

void setLocked(bool locked)
{
    SecretService* service = nullptr;
    SecretCollection* collection = defaultCollection(&service);
    ASSERT_NE(collection, nullptr);
    // A list of one node on the stack is enough for the call. It is not allocated, so it must not
    // be passed to g_list_free.
    GList objects{};
    objects.data = collection;
    if (locked) {
        // The call returns how many objects were locked, so 1 confirms that the collection really
        // was.
        ASSERT_EQ(secret_service_lock_sync(service, &objects, nullptr, nullptr, nullptr), 1);
    }
    g_object_unref(collection);
    g_object_unref(service);
}

bool defaultLocked()
{
    SecretService* service = nullptr;
    SecretCollection* collection = defaultCollection(&service);
    EXPECT_NE(collection, nullptr) << "the default collection cannot be read";
    const bool locked = collection && secret_collection_get_locked(collection);
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    return locked;
}

// Freezes a process for the length of a scope. The destructor resumes it even if a failing ASSERT
// leaves the test early, and without that, later tests would face a daemon that never answers.
// Copying is ruled out because a second destructor would resume the process too soon.
class Stopped final {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Stopped() { ::kill(pid_, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t pid_;
};

} // namespace

TEST(Keychain, CreatedItemReadsBackWithoutInteraction)
{
    auto keychain = Platform::secretServiceKeychain();
    // The result has two layers: the outer one says whether the look-up worked, the inner one
    // whether there is an item. A missing item is thus a success with nothing in it.
    auto before = keychain->read(item, false, in(60s));
    ASSERT_TRUE(before) << Platform::describe(before.error());
    EXPECT_FALSE(*before);

    ASSERT_TRUE(keychain->add(item, "Movra installation key", "first secret", in(60s)));
    auto after = keychain->read(item, false, in(60s));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, "first secret");
    EXPECT_EQ(itemCount(item), 1);

    // Another account is another item.
    auto other = keychain->read({item.service, "someone-else"}, false, in(60s));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

TEST(Keychain, AddNeverReplacesAnExistingItem)
{
    auto keychain = Platform::secretServiceKeychain();
    ASSERT_TRUE(keychain->add(item, "Movra installation key", "kept", in(60s)));
    auto again = keychain->add(item, "Movra installation key", "replacement", in(60s));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Keychain::Error::duplicate);
    EXPECT_EQ(**keychain->read(item, false, in(60s)), "kept");
    EXPECT_EQ(itemCount(item), 1);
}

TEST(Keychain, RacingWritersEndWithOneItemThatAllOfThemRead)
{
    constexpr int writers = 6;
    struct Writer { pid_t pid; int go; int out; };
    std::vector<Writer> started;
    for (int i = 0; i < writers; ++i) {
        // Inside this loop, `in` is the pipe and hides the helper of that name.
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads its start signal from standard input and prints the secret to standard
        // output, so those are the two ends it gets. The ends used by the parent are closed in the
        // child.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string secret = "secret of writer " + std::to_string(i);
        std::vector<char*> argv{const_cast<char*>(PLATFORM_KEYCHAIN_CHILD), const_cast<char*>(item.service.c_str()),
                                const_cast<char*>(item.account.c_str()), const_cast<char*>(secret.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, PLATFORM_KEYCHAIN_CHILD, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed its copies of the child's ends by now. If out[1] stayed open here,
        // or passed to the next child, reading the output below would not reach its end when this
        // child exits.
        started.push_back({pid, in[1], out[0]});
    }
    // Sent only once all the children have been started. Each waits in its read until then, which
    // brings their attempts to add the item close together.
    for (auto& writer : started) ASSERT_EQ(::write(writer.go, "g", 1), 1);
    std::set<std::string> seen;
    for (auto& writer : started) {
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(writer.out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
        // A child that loses the race also exits with 0, since it takes a duplicate as normal and
        // goes on to read the item.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(writer.go);
        ::close(writer.out);
        seen.insert(text);
    }
    // A set keeps equal texts once, so one entry means that all six printed the same secret. A
    // child that failed without output would add an empty text and make it two.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen.begin()->starts_with("secret of writer "));
    EXPECT_EQ(itemCount(item), 1);
    auto keychain = Platform::secretServiceKeychain();
    EXPECT_EQ(**keychain->read(item, false, in(60s)), *seen.begin());
}

TEST(Keychain, LockedKeyringIsNeverUnlockedWithoutInteraction)
{
    auto keychain = Platform::secretServiceKeychain();
    ASSERT_TRUE(keychain->add(item, "Movra installation key", "locked away", in(60s)));
    setLocked(true);
    ASSERT_TRUE(defaultLocked());
    auto read = keychain->read(item, false, in(60s));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Keychain::Error::interactionRequired);
    // Checked again after the read, because an attempt that unlocked the keyring and then failed
    // would return an error as well.
    EXPECT_TRUE(defaultLocked());
}

TEST(Keychain, UnansweredPromptEndsAtTheDeadline)
{
    // No prompter can be shown here: the unlock prompt stays unanswered.
    auto keychain = Platform::secretServiceKeychain();
    ASSERT_TRUE(keychain->add(item, "Movra installation key", "locked away", in(60s)));
    setLocked(true);
    const auto start = Keychain::Clock::now();
    // Interaction is allowed this time, so the call may ask for the unlock prompt and has to give
    // up on it after 1.5 seconds.
    auto read = keychain->read(item, true, in(1500ms));
    const auto took = Keychain::Clock::now() - start;
    ASSERT_FALSE(read);
    EXPECT_NE(read.error(), Keychain::Error::interactionRequired);
    // A safety net: a prompt waited for without the deadline never ends here.
    EXPECT_LT(took, TestSupport::scaled(60s));
    // The abandoned prompt unlocked nothing: the secret still cannot be read
    // without interaction. (After a prompter failed to start the daemon may
    // briefly list no collections, so the item may read as absent too.)
    const auto after = keychain->read(item, false, in(60s));
    EXPECT_FALSE(after && *after);
}

TEST(Keychain, ServiceThatNeverAnswersEndsAtTheDeadline)
{
    ASSERT_GT(keyringPid(), 0) << "run under tests/support/secret-service-session.sh";
    auto keychain = Platform::secretServiceKeychain();
    ASSERT_TRUE(keychain->add(item, "Movra installation key", "present", in(60s)));
    {
        // A stopped daemon keeps its connection to the bus but handles no message, so calls to it
        // are neither answered nor refused.
        Stopped stopped(keyringPid());
        for (const bool adding : {false, true}) {
            SCOPED_TRACE(adding ? "add" : "read");
            const auto start = Keychain::Clock::now();
            const auto deadline = in(400ms);
            const auto error = adding ? keychain->add({item.service, "other"}, "label", "x", deadline).error()
                                      : keychain->read(item, false, deadline).error();
            const auto took = Keychain::Clock::now() - start;
            EXPECT_EQ(error, Keychain::Error::timedOut);
            // The lower bound shows that the call really waited and did not fail early. It lies 50
            // ms under the deadline to leave room for rounding and timers.
            EXPECT_GE(took, 350ms);
            EXPECT_LT(took, TestSupport::scaled(60s)); // a safety net: a loaded machine schedules late
        }
        // A deadline already passed fails at once.
        auto late = keychain->read(item, false, in(0ms));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), Keychain::Error::timedOut);
    }
    // The service answers again once it runs. Just resumed, the daemon may
    // first take in its own earlier write of the keyring file and reload it,
    // listing no collection meanwhile: the item reads as absent for a moment.
    auto read = keychain->read(item, false, in(60s));
    // The condition stores each new result in `read`, so the message and the check after it speak
    // of the last attempt. Both layers are known to be filled once this assertion has passed.
    ASSERT_TRUE(TestSupport::waitUntil([&] {
        if (read && *read) return true;
        read = keychain->read(item, false, in(60s));
        return read && *read;
    })) << (read ? "absent" : Platform::describe(read.error()));
    EXPECT_EQ(**read, "present");
}
