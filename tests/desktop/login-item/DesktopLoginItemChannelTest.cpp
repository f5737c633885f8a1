// The desktop app's answers on the receiver's login-item channel, over the
// login-item model with a stand-in for the system's autostart entry.

#include "desktop/login-item/DesktopLoginItemChannel.h"
#include "desktop/login-item/StoredLoginItemPreferences.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using ReceiverLoginItem::Operation;
using ReceiverLoginItem::State;

// Kept outside the service because the model owns that one. A test can set the status before a
// call and read the count after it.
struct FakeSystem {
    LoginItemStatus status = LoginItemStatus::notRegistered;
    bool registerFails = false;
    int changes = 0;
};

// Acts on the shared FakeSystem and keeps no state of its own, so a second model over the same
// fixture sees what the first one did.
class FakeService final : public LoginItemService {
public:
    explicit FakeService(FakeSystem& system) : system_(system) {}
    LoginItemStatus status() override { return system_.status; }
    std::expected<void, LoginItemServiceError> registerItem() override
    {
        // Counted before the failure check, so a refused registration counts as an attempt as
        // well.
        ++system_.changes;
        if (system_.registerFails) return std::unexpected(LoginItemServiceError::failed);
        system_.status = LoginItemStatus::enabled;
        return {};
    }
    std::expected<void, LoginItemServiceError> unregisterItem() override
    {
        ++system_.changes;
        system_.status = LoginItemStatus::notRegistered;
        return {};
    }
    void openSettings() override {}

private:
    // A reference, so the FakeSystem must outlive the model that owns this service. Here it is a
    // fixture member, while the models are locals of the tests.
    FakeSystem& system_;
};

class DesktopLoginItemAnswer : public ::testing::Test {
protected:
    // Builds a new model over the fixture's one system and one preferences folder. With supported
    // false the model refuses changes whatever the system says.
    std::unique_ptr<LoginItemModel> model(bool supported = true)
    {
        return std::make_unique<LoginItemModel>(
            std::make_unique<FakeService>(system),
            std::make_unique<StoredLoginItemPreferences>(DesktopUserDefaults(config / "com.movra.web-desktop.dev")),
            supported);
    }

    TestSupport::TempDir config;
    FakeSystem system;
    const ReceiverWebAuthentication signedIn{ReceiverWebAuthentication::State::authenticated, 1700000000123.0};
};

} // namespace

TEST_F(DesktopLoginItemAnswer, EnableAndDisableChangeTheLoginItemAsTheToggleDoes)
{
    auto item = model();
    // The steps run in order on one model, and changes is the running total: enable brings it to
    // 1, the status after it leaves it at 1, and disable brings it to 2. A status that touched the
    // system would show up as a higher number.
    const struct {
        Operation operation;
        bool enabled;
        int changes;
    } steps[] = {
        {Operation::status, false, 0},
        {Operation::enable, true, 1},
        {Operation::status, true, 1},
        {Operation::disable, false, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(ReceiverLoginItem::rawValue(step.operation)));
        const auto state = DesktopLoginItemChannel::answer(item.get(), step.operation, signedIn);
        ASSERT_TRUE(state);
        EXPECT_EQ(*state, (State{.enabled = step.enabled, .canChange = true, .needsSettings = false,
                                 .authentication = "authenticated", .authenticationCheckedAtMs = 1700000000123.0}));
        EXPECT_EQ(system.changes, step.changes);
    }
}

TEST_F(DesktopLoginItemAnswer, AnItemThatCannotChangeIsLeftAloneAndStillAnswered)
{
    for (const bool supported : {true, false}) {
        SCOPED_TRACE(supported);
        // Resets the system so the two passes differ in one cause each: first a supported build
        // whose system reports unavailable, then an unsupported build whose system reports
        // notRegistered. Both must answer canChange false and leave the count at 0.
        system = {};
        if (supported) system.status = LoginItemStatus::unavailable;
        auto item = model(supported);
        const auto state = DesktopLoginItemChannel::answer(item.get(), Operation::enable, std::nullopt);
        ASSERT_TRUE(state);
        EXPECT_EQ(*state, (State{.enabled = false, .canChange = false, .needsSettings = false}))
            << "no web window: the web-login keys are left out";
        EXPECT_EQ(system.changes, 0);
    }
}

TEST_F(DesktopLoginItemAnswer, AFailedRegistrationAsksForTheSettingsAndAGoneModelGetsNoReply)
{
    // A refused registration still yields a state, which carries the trouble in needsSettings.
    // Only the null model below gives nullopt, so a caller can tell the two apart.
    system.registerFails = true;
    auto item = model();
    const auto state = DesktopLoginItemChannel::answer(item.get(), Operation::enable, signedIn);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->needsSettings);
    EXPECT_FALSE(state->enabled);
    EXPECT_EQ(DesktopLoginItemChannel::answer(nullptr, Operation::status, signedIn), std::nullopt);
}

TEST(DesktopLoginItemChannel, AMissingEmbeddedReceiverGetsNoListener)
{
    // The path does not exist, so listen must return null before there is a channel on which the
    // two callbacks could be asked for a model or a login state.
    EXPECT_EQ(DesktopLoginItemChannel::listen("/nonexistent/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app/Contents/MacOS/MovraDesktopReceiver",
                                              [] { return nullptr; },
                                              [] { return std::nullopt; }, nullptr),
              nullptr);
}
