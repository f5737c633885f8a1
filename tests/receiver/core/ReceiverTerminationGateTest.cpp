#include "receiver/core/ReceiverTerminationGate.h"

#include "receiver/core/ReceiverModelHarness.h"

#include <gtest/gtest.h>

#include <QEvent>

#include <csignal>

using namespace ReceiverTest;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Origin = ReceiverTerminationGate::Origin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto bound = 4s;
// A bound no wait here reaches: a quit that ends under it ended on the answer.
constexpr auto farBound = 10min;

class ReceiverTermination : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        ::chmod(root.path().c_str(), 0700);
    }
    void TearDown() override
    {
        gate.reset();
        endModel(model);
    }

    // A model whose service answers "receiver/stop" with `step`, and its gate.
    void start(const Json& stopStep, std::chrono::milliseconds gateBound = bound)
    {
        // The service outlives a SIGTERM, so that every one it gets is logged.
        bundle.scenario({{"stayAfterInputEnd", true}, {"ignoreTerm", true}, {"methods", {{"receiver/stop", stopStep}}}});
        auto system = modelSystem(bundle, home, nowMs, workspace);
        system.lockedRoot = root.path();
        system.requestTermination = [this] {
            QMetaObject::invokeMethod(
                application().instance(), [this] { gate->request(Origin::person); }, Qt::QueuedConnection);
        };
        model = std::make_unique<ReceiverModel>(std::move(system));
        gate = std::make_unique<ReceiverTerminationGate>(*model, [this] { ++quits; }, gateBound);
        ASSERT_TRUE(waitUntilPumping([&] { return model->serviceReady() && model->waitingReplies() == 0; }));
    }

    std::size_t stops() const
    {
        std::size_t count = 0;
        for (const auto& request : bundle.requests()) count += request["method"] == "receiver/stop" ? 1U : 0U;
        return count;
    }

    std::size_t signalsLogged() const
    {
        std::size_t count = 0;
        for (const auto& entry : bundle.serviceLog()) count += entry["kind"] == "signal" ? 1U : 0U;
        return count;
    }

    std::optional<std::string> recordedReason() const
    {
        const std::string path = root.path() + "/receiver-person-stop.json";
        if (!std::filesystem::exists(path)) return std::nullopt;
        return Json::parse(readText(path))["reason"].get<std::string>();
    }

    Bundle bundle;
    TemporaryDirectory home;
    TemporaryDirectory root;
    std::int64_t nowMs = 1700000000000;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::unique_ptr<ReceiverModel> model;
    std::unique_ptr<ReceiverTerminationGate> gate;
    int quits = 0;
};

} // namespace

TEST_F(ReceiverTermination, ASystemQuitEndsWhateverTheServiceAnswers)
{
    const struct {
        std::string name;
        Json stopStep;
        bool acknowledged;
        bool atTheBound;
    } cases[] = {
        {"stopped false", {{"result", {{"stopped", false}}}}, false, false},
        {"stopped as a text", {{"result", {{"stopped", "true"}}}}, false, false},
        {"error reply", {{"error", {{"message", "busy"}}}}, false, false},
        {"no answer", {{"noReply", true}}, false, true},
        {"confirmed", {{"result", {{"stopped", true}}}}, true, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove(bundle.resources() / "receiver/src/requests.jsonl");
        std::filesystem::remove(root.path() + "/receiver-person-stop.json");
        quits = 0;
        // An answered stop must end the quit itself: its gate's bound lies
        // beyond every wait here.
        start(test.stopStep, test.atTheBound ? std::chrono::milliseconds(bound) : farBound);
        const auto asked = Clock::now();
        gate->request(Origin::system);
        gate->request(Origin::system);  // a second signal changes nothing
        ASSERT_TRUE(waitUntilPumping([&] { return quits > 0; }, bound + 60s)) << "the answer itself must end the quit";
        const auto took = Clock::now() - asked;
        EXPECT_EQ(quits, 1);
        EXPECT_TRUE(gate->finished());
        EXPECT_EQ(stops(), 1U);
        if (test.atTheBound) {
            EXPECT_GE(took, bound - 50ms);
        }
        EXPECT_EQ(recordedReason(), "app_quit");
        // An unconfirmed service is told to end; a confirmed one only loses its input.
        ASSERT_TRUE(waitUntilPumping([&] { return bundle.logged("inputEnd"); }));
        if (test.acknowledged) {
            // The app's end is over; a signal of this test's own comes after
            // any it sent, and must be the only one.
            const auto pid = model->servicePid();
            ASSERT_TRUE(pid);
            ASSERT_EQ(::kill(*pid, SIGTERM), 0);
            ASSERT_TRUE(waitUntilPumping([&] { return bundle.logged("signal"); }));
            EXPECT_EQ(signalsLogged(), 1U) << "a confirmed service was told to end";
        } else {
            EXPECT_TRUE(waitUntilPumping([&] { return bundle.logged("signal"); }));
        }
        gate.reset();
        endModel(model);
    }
}

TEST_F(ReceiverTermination, APersonsQuitFollowsTheServicesAnswer)
{
    start({{"result", {{"stopped", false}}}});
    gate->request(Origin::person);
    ASSERT_TRUE(waitUntilPumping([&] { return stops() == 1 && !model->stoppingReceiver(); }));
    // Refused: the app keeps running, past the bound a system quit would have.
    EXPECT_FALSE(waitUntilPumping([&] { return quits > 0; }, bound + 500ms));
    EXPECT_FALSE(gate->finished());
    EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::stopUnconfirmedText));
    EXPECT_FALSE(recordedReason());
    EXPECT_FALSE(bundle.logged("signal"));

    // A later system quit asks once more and then ends (on the answer or at
    // the bound: that an answer ends it is shown above).
    gate->request(Origin::system);
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }, bound + 60s));
    EXPECT_EQ(stops(), 2U);
}

TEST_F(ReceiverTermination, APersonsQuitEndsOnceTheServiceConfirms)
{
    start({{"result", {{"stopped", true}}}});
    gate->request(Origin::person);
    EXPECT_EQ(quits, 0);
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }));
    EXPECT_EQ(stops(), 1U);
    EXPECT_EQ(recordedReason(), "app_quit");
}

TEST_F(ReceiverTermination, ThePlatformsQuitIsASystemQuitThroughTheGate)
{
    start({{"result", {{"stopped", false}}}});
    QCoreApplication::instance()->installEventFilter(gate.get());
    QEvent refused(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &refused);
    EXPECT_FALSE(refused.isAccepted()) << "the loop must not end before the gate lets it";
    EXPECT_TRUE(gate->systemQuitPending());
    ASSERT_TRUE(waitUntilPumping([&] { return quits == 1; }, bound + 60s));
    EXPECT_EQ(stops(), 1U);

    QEvent passed(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &passed);
    EXPECT_TRUE(passed.isAccepted());
    QCoreApplication::instance()->removeEventFilter(gate.get());
}
