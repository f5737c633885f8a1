// The receiver's answers to the desktop app's stop-for-update request, with
// real files in a temporary state root: through the model and the stand-in
// service, and the handshake alone with a poll the test drives.

#include "receiver/core/ReceiverModelHarness.h"
#include "receiver/core/ReceiverTerminationGate.h"
#include "receiver/core/ReceiverUpdateStopHandshake.h"
#include "support/ReadyChild.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ReceiverTest;
using namespace ReceiverUpdateTermination;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Origin = ReceiverTerminationGate::Origin;

namespace {

// The id that request() gives an attempt by default. Posts that use it speak of the same attempt,
// and the one test that passes another id shows that an "exit" for a different attempt is not
// obeyed.
const std::string attemptId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr std::int32_t desktopPid = 4242;

// Names the outer app's executable, so the path handed to the trust check ends in
// "Contents/MacOS/Movra Desktop". The complete-quit tests put their child program at that same
// path.
BundleOptions embedded()
{
    BundleOptions options;
    (*options.outer)["CFBundleExecutable"] = "Movra Desktop";
    return options;
}

// Lays out the state root that both sides read and write, then offers two ways to run the
// receiver's side. start() builds the whole model with its service and a termination gate, while
// alone() builds the bare handshake with counters in place of the service and the app's end.
// Either way the test plays the desktop app: it posts request files and reads the receipt back
// from disk.
class ReceiverUpdateStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        // A request file with mode 0644 is ignored further down, so the folders are made 0700 and
        // put() writes files as 0600. A looser mode here could make a test fail for a reason it
        // does not mean to check.
        ASSERT_EQ(::chmod(root.path().c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(shared().c_str(), 0700), 0);
        writeText(ownExecutable, "receiver");
        // The lease runs out 60 seconds from now and a request's deadline 90 seconds from now.
        // Moving the clock by 61000 ms therefore ends the lease and leaves the attempt 29 seconds.
        const Json lease{{"version", 2},
                         {"endpoint", endpoint},
                         {"appPid", desktopPid},
                         {"appInstanceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                         {"nonce", std::string(43, 'N')},
                         {"phase", "active"},
                         {"accountId", "acct-1"},
                         {"expiresAt", nowMs + 60000}};
        put(shared() + "/app.json", lease.dump());
        // The account matches the lease in two values: the id "acct-1" and the endpoint. Change
        // them together.
        const Json account{{"appAccountId", "acct-1"},
                           {"endpoint", endpoint},
                           {"generation", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}};
        put(root.path() + "/account.json", account.dump());
        // Reads back the owner from the files just written, so both must be on disk first. Each
        // request carries this value, which ties it to the lease above.
        const auto current = store().owner(endpoint, true, nowMs);
        ASSERT_TRUE(current);
        owner = *current;
    }
    void TearDown() override
    {
        // The gate was built on a reference to the model, so it goes first. Tests that call
        // start() more than once keep the same order between rounds.
        gate.reset();
        endModel(model);
    }

    // An ASSERT leaves only the function it stands in. After a failure here, in post() or in
    // start(), the calling test is marked failed but runs on.
    static void put(const std::string& path, const std::string& bytes)
    {
        writeText(path, bytes);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }

    std::string shared() const { return root.path() + "/integrated-auth"; }
    // Made anew for each call, so a check goes through a new Store and not through one kept from
    // an earlier step.
    Store store() const { return Store(root.path()); }

    // The deadline is counted from the clock at the time of the call, so a test that wants the
    // lease expired but the attempt still due posts first and moves nowMs afterwards. The pid 777
    // is the one alone() gives its handshake; a request for 778 is ignored.
    Request request(Command command, std::string id = attemptId) const
    {
        return Request{.version = 1,
                       .attempt = Attempt{.id = std::move(id), .owner = owner, .receiverPID = 777,
                                          .deadlineMs = nowMs + 90000},
                       .command = command};
    }
    void post(const Request& value) const { ASSERT_TRUE(store().write(value)); }

    // Two layers are unwrapped: whether the read worked and whether a receipt exists. Both
    // failures come back as nullopt, so a waiting test simply keeps pumping until a status can be
    // read.
    std::optional<Status> receipt() const
    {
        const auto read = store().receipt();
        if (!read || !*read) return std::nullopt;
        return (*read)->status;
    }

    // A model of an embedded receiver whose service answers "receiver/stop" with `step`.
    void start(const Json& stopStep)
    {
        // The scenario has to be in place before the model is made, since making the model is what
        // brings the service up.
        bundle.scenario({{"stayAfterInputEnd", true}, {"methods", {{"receiver/stop", stopStep}}}});
        auto system = modelSystem(bundle, home, nowMs, workspace);
        system.integratedMode = true;
        system.displayEnvironment = ReceiverHostPresentation::Environment::dev;
        system.executable = ownExecutable;
        // Both roots are the temporary one, so the receipt and the record of a person's stop land
        // where receipt() and personStopRecorded() look.
        system.updateStopRoot = root.path();
        system.lockedRoot = root.path();
        system.trust = [this](std::int32_t pid, const std::string& expected, std::string_view identifier,
                              const std::string& own) -> std::expected<void, Error> {
            // The arguments are kept before the verdict, so they can be compared after a refusal
            // too. trustOwner is read at each call, which lets a test withdraw trust while the
            // model runs.
            checked = {pid, expected, std::string(identifier), own};
            if (!trustOwner) return std::unexpected(Error::trust);
            return {};
        };
        system.processAlive = [this](std::int32_t) { return ownerAlive; };
        // Bounds the wait for a desktop app that ignores the request to end, so that case takes
        // about a second.
        system.completeQuitTimeout = 1s;
        // Looked at once, here: a test has to set listApplications before it calls start(). Left
        // empty, the /proc scan stays in use.
        if (listApplications) system.runningApplications = listApplications;
        // No timer runs. Only the callback asked for at exactly 10 seconds is kept, for the test
        // to fire by hand; the others are dropped. The returned function does nothing, so
        // stopDeadline stays callable once it is set.
        system.schedule = [this](double seconds, std::function<void()> fire) {
            if (seconds == 10.0) stopDeadline = std::move(fire);
            return std::function<void()>([] {});
        };
        // Queued, so the gate is asked from the event loop and not from inside the model's own
        // call. An update's end also arrives here as Origin::person, so the checks that no
        // person's stop was recorded show that the model tells the two apart.
        system.requestTermination = [this] {
            QMetaObject::invokeMethod(
                application().instance(), [this] { gate->request(Origin::person); }, Qt::QueuedConnection);
        };
        model = std::make_unique<ReceiverModel>(std::move(system));
        // Beyond every wait here: a system quit that ends did so on the
        // receiver's own decision, never at the gate's bound.
        gate = std::make_unique<ReceiverTerminationGate>(*model, [this] { ++quits; }, 10min);
        // Waits for the replies to the model's own first requests as well, so that a test begins
        // with nothing outstanding.
        ASSERT_TRUE(waitUntilPumping([&] { return model->serviceReady() && model->waitingReplies() == 0; }));
    }

    // Counts lines in the service's request log, which can lag behind what the model has sent. A
    // count of zero means something only after settle(), and tests that start several services
    // delete the log between rounds.
    std::size_t stops() const
    {
        std::size_t count = 0;
        for (const auto& line : bundle.requests()) count += line["method"] == "receiver/stop" ? 1U : 0U;
        return count;
    }
    // A folder where the receipt goes: every later receipt write fails.
    void blockReceipt() const
    {
        // The receipt file has to go first, as a directory cannot be made over it. A directory can
        // be neither opened for writing nor replaced by renaming a file onto it, and unlike a
        // removed write permission this also holds when the tests run as root.
        std::filesystem::remove(shared() + "/update-stop-receipt.json");
        std::filesystem::create_directory(shared() + "/update-stop-receipt.json");
    }
    bool personStopRecorded() const { return std::filesystem::exists(root.path() + "/receiver-person-stop.json"); }
    // Waits until what the model set going so far has played out: calls it
    // queued on the event loop (a termination request, a stop's report) have
    // run, and what it wrote the service before a request of the test's is
    // logged there, as the service answers in order.
    void settle()
    {
        // The flag is shared with the callback because the wait can time out and return before the
        // callback runs; a local variable would then be gone. The same goes for the second flag.
        const auto queued = std::make_shared<bool>(false);
        QMetaObject::invokeMethod(&application(), [queued] { *queued = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(waitUntilPumping([&] { return *queued; }, 60s));
        // With the service gone nobody would answer the request below, and the wait would run into
        // its 60 seconds.
        if (!model->serviceRunning()) return;
        const auto answered = std::make_shared<bool>(false);
        model->request("test/settle", Json::object(), [answered](const ReceiverModel::Reply&) { *answered = true; });
        ASSERT_TRUE(waitUntilPumping([&] { return *answered; }, 60s));
    }

    const std::string endpoint{ReceiverEndpoints::development()};
    Bundle bundle{embedded()};
    TemporaryDirectory home;
    TemporaryDirectory root;
    // Built from home, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    const std::string ownExecutable = home.path() + "/MovraDesktopReceiver";
    // The model's clock as well as the test's. Moving it after start() changes what the model
    // sees, which is how a lease expires in the middle of a test.
    std::int64_t nowMs = 1700000000000;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::unique_ptr<ReceiverModel> model;
    std::unique_ptr<ReceiverTerminationGate> gate;
    Owner owner;
    bool trustOwner = true;
    bool ownerAlive = true;
    std::tuple<std::int32_t, std::string, std::string, std::string> checked;
    std::function<void()> stopDeadline;
    // Raised by the gate's callback where a real app would end, so the test goes on and can tell
    // one end from two.
    int quits = 0;
    // The handshake alone over this root, with a poll that only records.
    struct FakePoll final : ReceiverUpdateStopHandshake::Poll {
        // Starting and stopping only flip a flag. The callback is never kept or fired, so each
        // poll of the handshake is a call the test makes itself.
        void start() override { running = true; }
        void stop() override { running = false; }
        bool active() const override { return running; }
        bool watching() const override { return watched; }
        bool running = false;
        // Stands for whether the folder can be watched. If it is false the handshake may not rest,
        // because nothing else would tell it of a new request.
        bool watched = true;
    };
    struct Alone {
        std::unique_ptr<ReceiverUpdateStopHandshake> handshake;
        // Not owned: the handshake holds the poll, and this pointer is good only as long as it
        // does. It is null until the handshake asks for its poll.
        FakePoll* poll = nullptr;
        int stopsAsked = 0;
        int ends = 0;
    };
    // The services count instead of acting, so a stop is never confirmed by itself; the test calls
    // stopConfirmed() for that. The lambdas keep a plain pointer to the Alone object, which lives
    // on the heap so that its address stays the same when the unique_ptr is returned.
    std::unique_ptr<Alone> alone(bool watched)
    {
        auto made = std::make_unique<Alone>();
        ReceiverUpdateStopHandshake::Setup setup{.root = root.path(),
                                                 .endpoint = endpoint,
                                                 .pid = 777,
                                                 .bundle = bundle.bundle().string(),
                                                 .executable = ownExecutable,
                                                 .trust = [](std::int32_t, const std::string&, std::string_view,
                                                             const std::string&) -> std::expected<void, Error> {
                                                     return {};
                                                 }};
        ReceiverUpdateStopHandshake::Services services;
        services.now = [this] { return nowMs; };
        services.takesPart = [] { return true; };
        services.processAlive = [this](std::int32_t) { return ownerAlive; };
        services.stopForUpdate = [raw = made.get()] { ++raw->stopsAsked; };
        services.requestTermination = [raw = made.get()] { ++raw->ends; };
        services.makePoll = [raw = made.get(), watched](const std::string&, std::string, std::function<void()>) {
            auto poll = std::make_unique<FakePoll>();
            poll->watched = watched;
            raw->poll = poll.get();
            return std::unique_ptr<ReceiverUpdateStopHandshake::Poll>(std::move(poll));
        };
        made->handshake = std::make_unique<ReceiverUpdateStopHandshake>(std::move(setup), std::move(services));
        return made;
    }

    // Stands in for the /proc scan when set.
    std::function<std::optional<std::vector<ReceiverCompleteQuit::Application>>()> listApplications;
};

} // namespace

TEST_F(ReceiverUpdateStop, StopIsAnsweredReadyThenExitEndsTheAppWithNoPersonStop)
{
    start({{"result", {{"stopped", true}}}});
    post(request(Command::stop));
    model->pollUpdateStop();
    ASSERT_TRUE(waitUntilPumping([&] { return receipt() == Status::readyToExit; }));
    // Compares all that the trust check was given: the pid from the lease, the executable inside
    // the outer bundle, the bundle identifier and the receiver's own path.
    EXPECT_EQ(checked, std::make_tuple(desktopPid, bundle.outer().string() + "/Contents/MacOS/Movra Desktop",
                                       std::string("com.movra.web-desktop.dev"), ownExecutable));
    EXPECT_TRUE(model->stoppingReceiver());
    EXPECT_TRUE(model->busy());
    model->pollUpdateStop();  // the held attempt is not stopped again
    // Waiting first matters for both checks below: a second "receiver/stop" would by now be in the
    // log, and a queued termination request would have reached the gate.
    settle();
    EXPECT_EQ(stops(), 1U);
    EXPECT_EQ(quits, 0) << "a ready receiver waits for \"exit\"";

    post(request(Command::exit, "7A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D"));  // not the held attempt
    model->pollUpdateStop();
    settle();
    EXPECT_EQ(quits, 0);

    post(request(Command::exit));
    model->pollUpdateStop();
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }));
    // The gate was asked as for a person's quit, yet no record is written, because the model had
    // marked this end as the update's.
    EXPECT_FALSE(personStopRecorded());
    EXPECT_EQ(receipt(), Status::readyToExit);
}

// Idle, nothing is polled: the request is read when the desktop app writes it,
// also into a shared folder that appears only after the receiver started; the
// 0.2-second poll runs while the handshake is under way.
class ReceiverUpdateStopWatch : public ReceiverUpdateStop, public ::testing::WithParamInterface<bool> {};

TEST_P(ReceiverUpdateStopWatch, AnIdleReceiverPollsNothingAndReadsTheRequestWhenItIsWritten)
{
    const bool folderLater = GetParam();
    start({{"result", {{"stopped", true}}}});
    const std::string aside = root.path() + "/aside";
    // The whole folder is moved, lease included, and comes back in one rename. This has to happen
    // before the poll starts, so that the first read finds no shared folder.
    if (folderLater) std::filesystem::rename(shared(), aside);
    model->startUpdateStopPoll();
    EXPECT_TRUE(model->updateStopPolling()) << "the first poll reads what is already there";
    ASSERT_TRUE(waitUntilPumping([&] { return !model->updateStopPolling(); }));
    if (folderLater) std::filesystem::rename(aside, shared());

    // No pollUpdateStop() follows in this test. The timer is at rest, so only the watch can lead
    // the model to the request, and with folderLater it has to notice the returned folder too.
    post(request(Command::stop));
    ASSERT_TRUE(waitUntilPumping([&] { return receipt() == Status::readyToExit; }));
    EXPECT_EQ(stops(), 1U);
    EXPECT_TRUE(model->updateStopPolling()) << "a ready attempt waits for \"exit\" or its owner's end";
    post(request(Command::exit));
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }));
}

// Every update leaves its last request behind; once its deadline has passed
// it can never be due, and an idle receiver stops polling it.
TEST_F(ReceiverUpdateStop, ARequestPastItsDeadlineLeavesTheReceiverIdle)
{
    start({{"result", {{"stopped", true}}}});
    Request stale = request(Command::exit);
    // One millisecond past is enough. The command is "exit", the kind a finished update leaves
    // behind.
    stale.attempt.deadlineMs = nowMs - 1;
    post(stale);
    model->startUpdateStopPoll();
    ASSERT_TRUE(waitUntilPumping([&] { return !model->updateStopPolling(); }));

    // Replaces the stale request in the same file, with a deadline 90 seconds ahead. That the idle
    // receiver answers shows it was resting and had not stopped listening.
    post(request(Command::stop));
    ASSERT_TRUE(waitUntilPumping([&] { return receipt() == Status::readyToExit; }));
    EXPECT_TRUE(model->updateStopPolling());
}

// Bool() yields false and true, so the test runs once with the folder in place and once with it
// arriving later. The lambda turns the value into the readable end of the test's name.
INSTANTIATE_TEST_SUITE_P(SharedFolder, ReceiverUpdateStopWatch, ::testing::Bool(),
                         [](const auto& shared) { return shared.param ? "AppearsLater" : "IsThere"; });

// A service that ends after acknowledging the stop did what it was asked: the
// receiver waits for "exit" with its flags set and shows no failure.
TEST_F(ReceiverUpdateStop, TheServicesEndAfterAnAcknowledgedStopIsNoFailure)
{
    // The service replies to the stop and then exits with code 0.
    start({{"result", {{"stopped", true}}}, {"exit", 0}});
    post(request(Command::stop));
    model->pollUpdateStop();
    ASSERT_TRUE(waitUntilPumping([&] { return receipt() == Status::readyToExit; }));
    // The receipt can appear before the model has noticed the service's end. Without this wait the
    // checks below could pass too early, on a model that still sees a live service.
    ASSERT_TRUE(waitUntilPumping([&] { return !model->serviceReady(); }, 60s)) << "the service's end was handled";
    settle();
    EXPECT_TRUE(model->stoppingReceiver());
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_EQ(quits, 0);

    // "exit" must work with no service left, as nothing remains to be stopped.
    post(request(Command::exit));
    model->pollUpdateStop();
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }));
    EXPECT_FALSE(personStopRecorded());
}

// The service is already gone, so the quit ends the app; the desktop learns that no "exit" will be waited for.
TEST_F(ReceiverUpdateStop, AQuitWhileReadyForTheUpdateAnswersUserStoppedAndEnds)
{
    start({{"result", {{"stopped", true}}}});
    post(request(Command::stop));
    model->pollUpdateStop();
    ASSERT_TRUE(waitUntilPumping([&] { return receipt() == Status::readyToExit; }));
    EXPECT_FALSE(model->canQuitCompletely()) << "the tray offers no second quit while the stop holds";

    gate->request(Origin::person);
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }));
    // The person's quit replaces the earlier readyToExit receipt. The service had already
    // confirmed its stop, so the count below stays at one.
    EXPECT_EQ(receipt(), Status::userStopped);
    EXPECT_TRUE(personStopRecorded());
    EXPECT_EQ(stops(), 1U);
}

TEST_F(ReceiverUpdateStop, ARequestNotFromTheTrustedOwnerIsIgnoredAndNothingIsWritten)
{
    start({{"result", {{"stopped", true}}}});
    // One model serves all the cases, so none may leave an attempt held. Each differs from an
    // acceptable request in one respect, so its refusal can be put down to that.
    const struct {
        std::string name;
        std::function<void()> arrange;
    } cases[] = {
        {"another signer", [&] { trustOwner = false; post(request(Command::stop)); }},
        {"mode 0644", [&] { post(request(Command::stop)); ::chmod((shared() + "/update-stop-request.json").c_str(), 0644); }},
        {"a symbolic link",
         [&] {
             // The target is a well-formed request with the right mode, so the link itself is the
             // only reason to refuse it.
             put(shared() + "/elsewhere.json", encode(request(Command::stop)));
             std::filesystem::create_symlink(shared() + "/elsewhere.json", shared() + "/update-stop-request.json");
         }},
        {"an expired deadline",
         [&] {
             auto late = request(Command::stop);
             late.attempt.deadlineMs = nowMs - 1;
             post(late);
         }},
        {"oversize", [&] { put(shared() + "/update-stop-request.json", std::string(maxFileBytes + 1, ' ')); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((shared() + "/update-stop-request.json").c_str(), 0600), 0); }},
        {"another receiver",
         [&] {
             auto other = request(Command::stop);
             other.attempt.receiverPID = 778;
             post(other);
         }},
        {"an expired owner lease",
         [&] {
             post(request(Command::stop));
             // 61 seconds on, the lease of 60 has ended and the deadline of 90 has not, so this
             // case differs from "an expired deadline".
             nowMs += 61000;  // the lease ran out; the attempt's own deadline has not
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        trustOwner = true;
        nowMs = 1700000000000;
        // Removes the link or the FIFO itself and does not follow it. It must be gone before
        // arrange() runs, as mkfifo and create_symlink fail on an existing path.
        std::filesystem::remove(shared() + "/update-stop-request.json");
        std::filesystem::remove(shared() + "/elsewhere.json");
        test.arrange();
        // An ordinary open of a FIFO for reading blocks until somebody writes to it. The limit
        // holds the poll to returning at once, since it runs on the thread that pumps the events.
        const auto started = std::chrono::steady_clock::now();
        model->pollUpdateStop();
        EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::scaled(1s)) << "the poll never waits";
        settle();
        EXPECT_EQ(stops(), 0U);
        EXPECT_FALSE(model->updateStopState().attempt);
        EXPECT_FALSE(std::filesystem::exists(shared() + "/update-stop-receipt.json"));
    }
}

TEST_F(ReceiverUpdateStop, ACancelIsAnsweredOnceWhileItStays)
{
    start({{"result", {{"stopped", true}}}});
    post(request(Command::cancel));
    model->pollUpdateStop();
    // Checked without pumping events: a cancel needs no word from the service, so the receipt is
    // written within the poll.
    ASSERT_EQ(receipt(), Status::cancelledWithoutStop);
    const std::string path = shared() + "/update-stop-receipt.json";
    struct stat first{};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    for (int poll = 0; poll < 5; ++poll) model->pollUpdateStop();
    struct stat later{};
    ASSERT_EQ(::stat(path.c_str(), &later), 0);
    // A new file renamed over the receipt would bring another inode number with it.
    EXPECT_EQ(later.st_ino, first.st_ino) << "an unchanged receipt is not written again";
}

TEST_F(ReceiverUpdateStop, AReadyAttemptWhoseOwnerIsGoneEndsTheAppAsTheExpectedUpdateQuit)
{
    start({{"result", {{"stopped", true}}}});
    post(request(Command::stop));
    model->pollUpdateStop();
    ASSERT_TRUE(waitUntilPumping([&] { return receipt() == Status::readyToExit; }));
    // No "exit" is ever posted here. The owner's process being gone takes its place, since nobody
    // is left to write one.
    ownerAlive = false;
    model->pollUpdateStop();
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }));
    EXPECT_FALSE(personStopRecorded());
}

// The person quits while an attempt is pending; once the service confirmed its
// stop the "userStopped" receipt can no longer be saved. The app must still end.
TEST_F(ReceiverUpdateStop, AnUnsavedReceiptAfterTheServiceStoppedDoesNotHoldTheApp)
{
    for (const Origin nextQuit : {Origin::person, Origin::system}) {
        SCOPED_TRACE(nextQuit == Origin::person ? "the next poll" : "a signal");
        // The round before left a directory at the receipt's path. The person's record and the
        // request log go as well, so that the checks at the end speak of this round alone.
        std::filesystem::remove_all(shared() + "/update-stop-receipt.json");
        std::filesystem::remove(root.path() + "/receiver-person-stop.json");
        std::filesystem::remove(bundle.resources() / "receiver/src/requests.jsonl");
        quits = 0;
        // The delay of 300 ms leaves time to block the receipt after "userStopped" was first saved
        // and before the service confirms its stop.
        start({{"delayMs", 300}, {"result", {{"stopped", true}}}});
        post(request(Command::stop));
        nowMs += 61000;  // the expired lease keeps the attempt pending, not held
        gate->request(Origin::person);
        // Already on disk when the gate's call returns, so the desktop app learns of the person's
        // stop before the service has answered.
        EXPECT_EQ(receipt(), Status::userStopped);
        blockReceipt();  // no receipt can be saved from now on
        ASSERT_TRUE(waitUntilPumping([&] { return model->receiverStopAcknowledged(); }));
        settle();
        // The stop is confirmed but the receipt could not be saved again, so this first try holds
        // the app and shows the error. The next poll or a system quit then lets it end.
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::receiptNotSavedText));
        if (nextQuit == Origin::person) {
            model->pollUpdateStop();
        } else {
            gate->request(Origin::system);
        }
        ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }, 60s));
        // The second try builds on the stop already confirmed and does not ask the service again.
        EXPECT_EQ(stops(), 1U);
        EXPECT_TRUE(personStopRecorded());
        gate.reset();
        endModel(model);
    }
}

TEST_F(ReceiverUpdateStop, APersonsStopWhoseReceiptCannotBeSavedDoesNotGoOnButASystemQuitEnds)
{
    start({{"result", {{"stopped", true}}}});
    post(request(Command::stop));
    nowMs += 61000;
    // Blocked before the quit this time, so the very first receipt fails and the service is never
    // asked to stop. In the test above it had already stopped, which is why a later poll may end
    // the app there.
    blockReceipt();
    gate->request(Origin::person);
    settle();
    EXPECT_EQ(stops(), 0U);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::receiptNotSavedText));
    // The flag is clear again, so the receiver is back in normal use after the refused quit.
    EXPECT_FALSE(model->stoppingReceiver());

    gate->request(Origin::system);
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }, 60s));
}

// The quit's ten-second deadline on "receiver/stop" also bounds a stop for an
// update: the attempt fails, the flags clear and the receiver keeps running.
TEST_F(ReceiverUpdateStop, AnUnansweredUpdateStopFailsAtTheDeadlineAndTheReceiverRunsOn)
{
    start({{"noReply", true}});
    post(request(Command::stop));
    model->pollUpdateStop();
    ASSERT_TRUE(waitUntilPumping([&] { return stops() == 1; }));
    ASSERT_TRUE(stopDeadline);
    EXPECT_TRUE(model->busy());
    // Fired by hand in place of ten seconds passing. The failed receipt and the cleared flags are
    // checked right after, with no events pumped, so they must be set within this call.
    stopDeadline();
    EXPECT_EQ(receipt(), Status::failed);
    EXPECT_FALSE(model->stoppingReceiver());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::stopUnconfirmedText));
    EXPECT_TRUE(model->canFinishTermination() == false);
    settle();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(model->serviceRunning());

    // The cancel carries the id of the attempt that has already failed. Answering it with
    // cancelledWithoutStop would be untrue, as the service was asked to stop.
    post(request(Command::cancel));  // the held, failed attempt: nothing changes
    model->pollUpdateStop();
    EXPECT_EQ(receipt(), Status::failed);
}

// The complete quit against a stand-in desktop app at the outer bundle's
// executable, found by the /proc scan.
TEST_F(ReceiverUpdateStop, ACompleteQuitEndsTheDesktopAppFirstThenTheReceiver)
{
    const std::string desktopExecutable = bundle.outer().string() + "/Contents/MacOS/Movra Desktop";
    std::filesystem::create_directories(bundle.outer() / "Contents/MacOS");
    // A real copy and not a link: /proc/<pid>/exe names the file that runs, so a child started
    // through a symbolic link would show up under the link's target.
    std::filesystem::copy_file(RECEIVER_RUNNING_CHILD, desktopExecutable);
    ASSERT_EQ(::chmod(desktopExecutable.c_str(), 0755), 0);
    // The update helper lies beside the app's executable; it is no desktop app.
    const std::string helperExecutable = bundle.outer().string() + "/Contents/MacOS/movra-update-helper";
    std::filesystem::copy_file(RECEIVER_RUNNING_CHILD, helperExecutable);
    ASSERT_EQ(::chmod(helperExecutable.c_str(), 0755), 0);
    const std::string recorded = root.path() + "/receiver-person-stop.json";
    const struct {
        std::string name;
        // The argument list for the child, beginning with its own path as argv[0].
        std::optional<std::vector<std::string>> desktop;  // absent: none runs
        bool helperRuns;
        bool ends;
    } cases[] = {
        {"a desktop app that ends on request", std::vector<std::string>{desktopExecutable}, false, true},
        {"a desktop app that ignores it", std::vector<std::string>{desktopExecutable, "--ignore-term"}, false, false},
        {"no desktop app running", std::nullopt, false, true},
        {"the update helper alone", std::nullopt, true, true},
        {"a desktop app and the update helper", std::vector<std::string>{desktopExecutable}, true, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove(recorded);
        std::filesystem::remove(bundle.resources() / "receiver/src/requests.jsonl");
        quits = 0;
        start({{"result", {{"stopped", true}}}});
        std::optional<TestSupport::ReadyChild> helper;
        if (test.helperRuns) {
            helper.emplace(helperExecutable, std::vector<std::string>{helperExecutable});
            ASSERT_TRUE(helper->ready());
        }
        std::optional<TestSupport::ReadyChild> desktop;
        if (test.desktop) {
            desktop.emplace(desktopExecutable, *test.desktop);
            // The child must be up before the quit begins. A SIGTERM that came before
            // "--ignore-term" took effect would end it and turn the case around.
            ASSERT_TRUE(desktop->ready());
        }
        model->quitCompletely();
        // Checked only for the app that ignores the request, where the quit is sure to be still
        // waiting.
        if (desktop && !test.ends) {
            EXPECT_TRUE(model->quittingMain());
        }
        if (test.ends) {
            ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }, 60s));
            EXPECT_EQ(stops(), 1U);
            if (desktop) {
                // reap() gives the signal that ended the child. SIGTERM shows that it was asked to
                // end and not killed outright.
                EXPECT_EQ(desktop->reap(), SIGTERM);
            }
            EXPECT_EQ(Json::parse(readText(recorded))["reason"], "tray_quit");
            if (helper) {
                // With WNOHANG, waitpid gives 0 for a child that is still running and the child's
                // pid once it has ended.
                EXPECT_EQ(::waitpid(helper->pid(), nullptr, WNOHANG), 0) << "the helper is never asked to end";
            }
        } else {
            ASSERT_TRUE(waitUntilPumping([&] { return !model->quittingMain(); }, 60s));
            EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::outerAppNotEndedText));
            EXPECT_FALSE(model->busy());
            settle();
            EXPECT_EQ(stops(), 0U) << "the receiver is stopped only once the desktop app has ended";
            EXPECT_EQ(quits, 0);
            EXPECT_TRUE(model->serviceRunning());
            ::kill(desktop->pid(), SIGKILL);
            // SIGKILL cannot be ignored, so this wait comes to an end. A child left running would
            // be found by the next case, which expects no desktop app.
            desktop->reap();
        }
        gate.reset();
        endModel(model);
    }
}

// Running applications that could not be listed are not known to have ended:
// the complete quit fails and the receiver keeps running.
TEST_F(ReceiverUpdateStop, ACompleteQuitThatCannotListTheRunningAppsKeepsTheReceiver)
{
    const std::string desktopExecutable = bundle.outer().string() + "/Contents/MacOS/Movra Desktop";
    std::filesystem::create_directories(bundle.outer() / "Contents/MacOS");
    std::filesystem::copy_file(RECEIVER_RUNNING_CHILD, desktopExecutable);
    // An empty optional means the list could not be had, while an empty vector would mean that no
    // app runs and let the quit go on. It is set before start(), which reads it once.
    listApplications = [] { return std::optional<std::vector<ReceiverCompleteQuit::Application>>(); };
    start({{"result", {{"stopped", true}}}});
    model->quitCompletely();
    settle();
    EXPECT_FALSE(model->quittingMain());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::outerAppNotEndedText));
    EXPECT_EQ(stops(), 0U);
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(model->serviceRunning());
}

// The 0.2-second timer rests only while the folder is watched and nothing is
// under way: a request before its deadline keeps it going, as does a folder
// that cannot be watched.
TEST_F(ReceiverUpdateStop, TheHandshakesPollRestsOnlyWhenWatchedAndIdle)
{
    struct Case {
        const char* name;
        bool watched;
        std::optional<std::int64_t> requestDeadline;  // after now; absent: no request on disk
        bool polling;
    };
    const Case cases[] = {
        {"watched, nothing on disk", true, std::nullopt, false},
        {"watched, a request past its deadline", true, -1, false},
        {"watched, a cancel still due", true, 90000, true},
        {"not watched, nothing on disk", false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(shared() + "/update-stop-request.json");
        if (c.requestDeadline) {
            Request value = request(Command::cancel);
            // An offset of -1 gives a deadline one millisecond ago, which can no longer fall due;
            // 90000 gives one still 90 seconds away.
            value.attempt.deadlineMs = nowMs + *c.requestDeadline;
            post(value);
        }
        // A new handshake for each case, so no attempt held in memory carries over; only the files
        // in the root are shared.
        auto made = alone(c.watched);
        made->handshake->startPoll();
        ASSERT_NE(made->poll, nullptr);
        EXPECT_TRUE(made->handshake->polling()) << "the first poll reads what is already there";
        // The first poll decides whether to rest. In the cancel case it goes on, because the
        // request on disk is still before its deadline.
        made->handshake->poll();
        EXPECT_EQ(made->handshake->polling(), c.polling);
        EXPECT_EQ(made->stopsAsked, 0);
        EXPECT_EQ(made->ends, 0);
    }
}

TEST_F(ReceiverUpdateStop, TheHandshakeAloneStopsOnceWaitsReadyAndEndsOnExit)
{
    auto made = alone(true);
    made->handshake->startPoll();
    post(request(Command::stop));
    made->handshake->poll();
    made->handshake->poll();  // the held attempt is not stopped again
    EXPECT_EQ(made->stopsAsked, 1);
    // Plays the service's confirmation, since stopForUpdate only counts here. The receipt is
    // written within this call.
    made->handshake->stopConfirmed();
    EXPECT_EQ(receipt(), Status::readyToExit);
    EXPECT_EQ(made->ends, 0) << "a ready receiver waits for \"exit\"";
    EXPECT_TRUE(made->handshake->polling());
    // The mark for an expected quit is set by "exit" and not by being ready, so a person's quit in
    // between still counts as the person's.
    EXPECT_FALSE(made->handshake->consumeExpectedQuit());

    post(request(Command::exit));
    made->handshake->poll();
    EXPECT_EQ(made->ends, 1);
    EXPECT_TRUE(made->handshake->consumeExpectedQuit());
    EXPECT_FALSE(made->handshake->consumeExpectedQuit()) << "the mark is cleared once read";
}
