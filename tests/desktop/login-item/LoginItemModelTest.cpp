/*
 * Checks the rules by which a login item is registered, shown and remembered, without touching the
 * real autostart folder. A model is put over a fake service and over preferences stored in a
 * temporary folder; the tests set the fake's status, act on the model, then compare the attempts
 * counted by the fake, the stored choice and the message shown. Building a second model on the
 * same fixture stands for the next launch. The last tests need no model: they cover the launch
 * policy, the mapping of raw status numbers and the hidden start of the user interface.
 */
#include "common/ReceiverMcpEndpoints.h"
#include "desktop/login-item/LoginItemLaunchPolicy.h"
#include "desktop/login-item/LoginItemModel.h"
#include "desktop/login-item/StoredLoginItemPreferences.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

// Counts registering, unregistering and opening the settings apart, so a test can prove that an
// action was not even tried. The two failure switches make the fake refuse while its status stays
// as it was.
struct FakeSystem {
    LoginItemStatus status = LoginItemStatus::notRegistered;
    bool registerFails = false;
    bool unregisterFails = false;
    int registered = 0;
    int unregistered = 0;
    int settingsOpened = 0;
};

class FakeService final : public LoginItemService {
public:
    explicit FakeService(FakeSystem& system) : system_(system) {}
    LoginItemStatus status() override { return system_.status; }
    std::expected<void, LoginItemServiceError> registerItem() override
    {
        // Counted ahead of the failure check: registered is the number of attempts, not of
        // successes.
        ++system_.registered;
        if (system_.registerFails) return std::unexpected(LoginItemServiceError::failed);
        system_.status = LoginItemStatus::enabled;
        return {};
    }
    // A refusal leaves status untouched, so the model sees a system that still disagrees with the
    // request.
    std::expected<void, LoginItemServiceError> unregisterItem() override
    {
        ++system_.unregistered;
        if (system_.unregisterFails) return std::unexpected(LoginItemServiceError::failed);
        system_.status = LoginItemStatus::notRegistered;
        return {};
    }
    void openSettings() override { ++system_.settingsOpened; }

private:
    FakeSystem& system_;
};

class LoginItem : public ::testing::Test {
protected:
    // Each call gives a new model that shares the system and the stored preferences with earlier
    // ones, but none of their memory.
    std::unique_ptr<LoginItemModel> model(bool supported = true)
    {
        auto made = std::make_unique<LoginItemModel>(
            std::make_unique<FakeService>(system),
            std::make_unique<StoredLoginItemPreferences>(DesktopUserDefaults(defaultsFolder)), supported);
        // Set after construction, so whatever the constructor does is not counted in changes.
        made->didChange = [this] { ++changes; };
        return made;
    }
    // Opens the stored preferences anew instead of asking the model, so an expectation on it shows
    // that the choice was written and not merely remembered.
    StoredLoginItemPreferences preferences() const { return StoredLoginItemPreferences(DesktopUserDefaults(defaultsFolder)); }

    TestSupport::TempDir config;
    // Must stay below config, whose path its initializer uses.
    std::string defaultsFolder = config / "com.movra.web-desktop.dev";
    FakeSystem system;
    int changes = 0;
};

// The stored attempted mark is what stops the second registration. The second model finds
// notRegistered just as the first did, yet the count stays at 1 and the person gets a message
// instead.
TEST_F(LoginItem, TheFirstOrdinaryLaunchRegistersOnceAndNeverAgain)
{
    auto first = model();
    first->configureDefault(false);
    EXPECT_EQ(system.registered, 1);
    EXPECT_EQ(first->status(), LoginItemStatus::enabled);
    EXPECT_EQ(preferences().requested(), true);
    EXPECT_TRUE(preferences().attempted());

    system.status = LoginItemStatus::notRegistered; // the person removed it by hand
    auto second = model();
    second->configureDefault(false);
    EXPECT_EQ(system.registered, 1);
    EXPECT_EQ(second->message(),
              "앱에 등록된 로그인 시작 항목이 없습니다. 다시 켜거나 기존 자동 시작 항목을 확인해 주세요.");
}

// The argument true means the app was started at login. As nothing is registered, some other entry
// must have started it; the model notes that and counts as on, although the status is still
// notRegistered. The attempt is marked as made, so a later ordinary launch does not register a
// second entry.
TEST_F(LoginItem, AFirstLaunchAtLoginThroughAHandAddedEntryRegistersNothing)
{
    auto item = model();
    changes = 0;
    item->configureDefault(true);
    EXPECT_EQ(system.registered, 0);
    EXPECT_TRUE(item->legacyLoginObserved());
    EXPECT_TRUE(item->isOn());
    EXPECT_TRUE(item->needsSettings());
    EXPECT_TRUE(preferences().attempted());
    EXPECT_EQ(changes, 2) << "the refresh and the noted login launch";
    EXPECT_EQ(item->message(),
              "이번 로그인에서 모브라가 시작되었습니다. 직접 추가한 자동 시작 항목을 사용하며, 앱의 자동 시작 등록은 아직 없습니다.");
    EXPECT_TRUE(LoginItemLaunchPolicy::shouldStart(true, item->requested(), item->status()));
}

// The first argument of shouldStart tells whether this is a login launch. With the choice stored
// as false and nothing registered, a login launch must not go on, while a launch by hand still
// does.
TEST_F(LoginItem, SwitchingOffUnregistersAndTheNextLoginLaunchQuits)
{
    system.status = LoginItemStatus::enabled;
    auto item = model();
    item->setEnabled(false);
    EXPECT_EQ(system.unregistered, 1);
    EXPECT_EQ(preferences().requested(), false);
    EXPECT_FALSE(item->isOn());
    EXPECT_FALSE(LoginItemLaunchPolicy::shouldStart(true, item->requested(), item->status()));
    EXPECT_TRUE(LoginItemLaunchPolicy::shouldStart(false, item->requested(), item->status()));
}

// requiresApproval means the entry exists but is held off, so registering again is not tried. The
// choice is stored all the same, and the message sends the person to the desktop's own settings.
TEST_F(LoginItem, SwitchingOnWhileTheDesktopHoldsItOffRegistersNothing)
{
    system.status = LoginItemStatus::requiresApproval;
    auto item = model();
    item->setEnabled(true);
    EXPECT_EQ(system.registered, 0);
    EXPECT_EQ(preferences().requested(), true);
    EXPECT_EQ(item->message(),
              "자동 시작 항목이 꺼져 있습니다. 데스크톱의 자동 시작 설정이나 자동 시작 폴더에서 이 모브라 앱을 다시 켜 주세요.");
    EXPECT_TRUE(item->needsSettings());
}

// A failure is kept across refreshes for as long as the system's status contradicts the request.
// It goes when a new attempt succeeds, or when a refresh finds that the status has come to match,
// as both halves of the test show.
TEST_F(LoginItem, AFailedRegistrationStaysUntilTheSystemAgreesOrTheNextChange)
{
    system.registerFails = true;
    auto item = model();
    item->setEnabled(true);
    EXPECT_EQ(item->failure(), LoginItemModel::Failure::registerFailed);
    EXPECT_EQ(item->message(),
              "로그인 시 시작을 자동 시작 항목으로 등록하지 못했습니다. 등록 다시 시도 또는 자동 시작 폴더 열기로 확인해 주세요.");
    EXPECT_TRUE(item->canRetryRegistration());
    item->refresh();
    EXPECT_EQ(item->failure(), LoginItemModel::Failure::registerFailed) << "the system still disagrees";

    system.registerFails = false;
    // The earlier setEnabled(true) stored the choice, so the retry needs no argument. The fake now
    // accepts, which sets enabled and clears the failure.
    item->retryRegistration();
    EXPECT_EQ(item->failure(), std::nullopt);
    EXPECT_EQ(item->status(), LoginItemStatus::enabled);

    system.unregisterFails = true;
    item->setEnabled(false);
    EXPECT_EQ(item->failure(), LoginItemModel::Failure::unregisterFailed);
    // Set directly, as if the entry had been removed outside the model. The refused unregistering
    // had left the status at enabled.
    system.status = LoginItemStatus::notRegistered;
    item->refresh();
    EXPECT_EQ(item->failure(), std::nullopt) << "now the system agrees with the refusal";
}

TEST_F(LoginItem, AnUnsupportedBuildShowsUnavailableAndIgnoresEveryAction)
{
    // The system says enabled so that the expected unavailable can only come from the supported
    // flag.
    system.status = LoginItemStatus::enabled;
    auto item = model(false);
    item->configureDefault(false);
    item->setEnabled(false);
    item->retryRegistration();
    item->openSettings();
    EXPECT_EQ(item->status(), LoginItemStatus::unavailable);
    EXPECT_FALSE(item->canChange());
    // The counters never go below zero, so a sum of 0 proves that none of the three was called.
    EXPECT_EQ(system.unregistered + system.registered + system.settingsOpened, 0);
    EXPECT_FALSE(preferences().attempted());
    EXPECT_EQ(item->message(), "이 빌드에서는 로그인 시 시작 설정을 사용할 수 없습니다.");
    EXPECT_FALSE(LoginItemLaunchPolicy::shouldStart(true, item->requested(), item->status()));
}

TEST_F(LoginItem, DerivedValuesFollowStatusChoiceAndLegacyLogin)
{
    struct Case {
        LoginItemStatus status;
        std::optional<bool> choice;
        bool isOn, needsSettings, canRetry;
    };
    // The rows show where the status outweighs the choice and where it does not. enabled and
    // requiresApproval are on even with a stored false. notFound is on unless the choice is false,
    // since an entry the app did not write may still start it. notRegistered is off even when the
    // choice is true, but then a retry is offered.
    const std::vector<Case> cases{
        {LoginItemStatus::enabled, false, true, false, false},
        {LoginItemStatus::requiresApproval, false, true, true, false},
        {LoginItemStatus::notFound, std::nullopt, true, true, true},
        {LoginItemStatus::notFound, false, false, true, false},
        {LoginItemStatus::notRegistered, true, false, false, true},
        {LoginItemStatus::notRegistered, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        // Choice and status are set before the model is built, so it starts from both and no
        // action is needed to reach the state.
        preferences().setRequested(c.choice);
        system.status = c.status;
        auto item = model();
        EXPECT_EQ(item->isOn(), c.isOn);
        EXPECT_EQ(item->needsSettings(), c.needsSettings);
        EXPECT_EQ(item->canRetryRegistration(), c.canRetry);
        EXPECT_TRUE(item->canChange());
    }
}

TEST_F(LoginItem, AStoredChoiceOfAnotherTypeCountsAsNoChoice)
{
    DesktopUserDefaults defaults(defaultsFolder);
    // Stores the text "true" and not the boolean, which must read as no choice instead of being
    // converted.
    ASSERT_TRUE(defaults.set("MovraLoginItemRequested.v1", nlohmann::json("true")));
    ASSERT_TRUE(defaults.set("Other", 7));
    EXPECT_EQ(preferences().requested(), std::nullopt);
    preferences().setRequested(false);
    EXPECT_EQ(preferences().requested(), false);
    // Storing no choice removes the key, so the raw value below is absent and not null or false.
    preferences().setRequested(std::nullopt);
    EXPECT_EQ(defaults.value("MovraLoginItemRequested.v1"), std::nullopt);
    EXPECT_EQ(defaults.value("Other"), nlohmann::json(7)) << "other keys survive";
}

TEST_F(LoginItem, TheChoiceIsAPrivateFileEvenWhenTheConfigHomeIsALink)
{
    std::filesystem::create_directories(config / "dotfiles");
    std::filesystem::create_symlink(config / "dotfiles", config / "linked");
    // The link is a parent of the app's own folder here, and such a link is followed: the file
    // turns up under dotfiles.
    StoredLoginItemPreferences linked(DesktopUserDefaults(config / "linked/com.movra.web-desktop.dev"));
    linked.setRequested(true);
    EXPECT_EQ(linked.requested(), true);
    struct stat info {};
    ASSERT_EQ(::stat((config / "dotfiles/com.movra.web-desktop.dev/user-defaults.json").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: 0600 for the file
    // and, below, 0700 for its folder.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat((config / "dotfiles/com.movra.web-desktop.dev").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    // The app's own folder as a link is not trusted.
    std::filesystem::create_symlink(config / "dotfiles/com.movra.web-desktop.dev", config / "dotfiles/alias");
    // The folder behind the link holds the true stored above, so nullopt shows that the link was
    // refused and not that nothing was there.
    StoredLoginItemPreferences aliased(DesktopUserDefaults(config / "dotfiles/alias"));
    EXPECT_EQ(aliased.requested(), std::nullopt);
}

// 0 and 3 are the two ends of the known range; 4 and -1 lie just outside it and must not be cast
// to a status.
TEST(LoginItemLaunch, RawStatusesBeyondTheKnownFourAreUnavailable)
{
    EXPECT_EQ(loginItemStatus(0), LoginItemStatus::notRegistered);
    EXPECT_EQ(loginItemStatus(3), LoginItemStatus::notFound);
    EXPECT_EQ(loginItemStatus(4), LoginItemStatus::unavailable);
    EXPECT_EQ(loginItemStatus(-1), LoginItemStatus::unavailable);
}

// The argument has to match as a whole: a longer one that merely begins with the same text does
// not count.
TEST(LoginItemLaunch, OnlyTheAutostartArgumentMarksALoginLaunch)
{
    const std::vector<std::string> login{"--movra-login-launch"};
    const std::vector<std::string> other{"--movra-login-launch=1", "--show"};
    EXPECT_TRUE(LoginItemLaunchPolicy::atLogin(login));
    EXPECT_FALSE(LoginItemLaunchPolicy::atLogin(other));
}

// Each refused row differs from an accepted one in a single value, so a failure points at the one
// condition that was lost. An absent version is refused just like a wrong one.
TEST(LoginItemLaunch, SupportedOnlyForTheTwoKnownBuildsWithProtocolVersionOne)
{
    const std::string prodWeb(ReceiverMcpEndpoints::productionWeb);
    const std::string prodConnect(ReceiverMcpEndpoints::productionConnect);
    const std::string dev(ReceiverMcpEndpoints::development);
    struct Case {
        const char* label;
        std::optional<std::string> identifier, environment, endpoint;
        bool receiver;
        std::optional<std::int64_t> version;
        bool supported;
    };
    const std::vector<Case> cases{
        {"production, web endpoint", "com.movra.web-desktop.prod", "production", prodWeb, true, 1, true},
        {"production, connect endpoint", "com.movra.web-desktop.prod", "production", prodConnect, true, 1, true},
        {"development", "com.movra.web-desktop.dev", "dev", dev, true, 1, true},
        {"version absent", "com.movra.web-desktop.dev", "dev", dev, true, std::nullopt, false},
        {"version 2", "com.movra.web-desktop.dev", "dev", dev, true, 2, false},
        {"no embedded receiver", "com.movra.web-desktop.dev", "dev", dev, false, 1, false},
        {"internal environment", "com.movra.web-desktop.dev", "internal", dev, true, 1, false},
        {"production with the dev endpoint", "com.movra.web-desktop.prod", "production", dev, true, 1, false},
        {"production without endpoint", "com.movra.web-desktop.prod", "production", std::nullopt, true, 1, false},
        {"other identifier", "com.movra.other", "dev", dev, true, 1, false},
        {"no identifier", std::nullopt, "dev", dev, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Takes the string by reference because the view points into it. The strings belong to
        // cases, which outlives the call.
        const auto view = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        EXPECT_EQ(LoginItemLaunchPolicy::supported(view(c.identifier), view(c.environment), view(c.endpoint), c.receiver,
                                                   c.version),
                  c.supported);
    }
}

// A later launch that is not a login launch does not undo the hidden state; reveal does.
TEST(LoginItemLaunch, PresentationStaysHiddenUntilRevealed)
{
    LoginItemPresentation presentation;
    presentation.observeLaunch(true);
    presentation.observeLaunch(false);
    EXPECT_FALSE(presentation.allowsUserInterface());
    presentation.reveal();
    EXPECT_TRUE(presentation.allowsUserInterface());
}

} // namespace
