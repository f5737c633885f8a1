// The wizard's session alone over a port that records: what another account
// clears, what the plugin's reading and the offered invocations keep, and that
// every change is announced before it happens.

#include "receiver/core/ReceiverWizardSession.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Json = nlohmann::json;
using Host = ReceiverConnectionWizard::Host;
using ReceiverConnectionWizard::Plugin;

// The owner's side of the driver; only the pasteboard and the state matter here.
class RecordingPort final : public ReceiverWizardDriver::Port {
public:
    // Set by Fixture once both objects exist. The methods below that go through it must not be
    // called before that.
    ReceiverWizardSession* session = nullptr;
    bool copyWorks = true;
    std::vector<std::string> copies;

    // Goes through the session's change(), the same way in that the tests use, so the port keeps
    // no second copy of the state.
    ReceiverWizardDriver::State& wizardState() override { return session->change(); }
    std::int64_t now() const override { return 0; }
    bool busy() const override { return false; }
    void setBusy(bool) override {}
    void clearError() override {}
    bool preview() const override { return false; }
    bool macReady(std::int64_t) const override { return true; }
    std::optional<std::string> connectionListScope() const override { return session->generation(); }
    std::optional<std::string> wizardGeneration() const override { return session->generation(); }
    bool signedIn() const override { return true; }
    bool appAccountMatch() const override { return true; }
    std::string endpoint() const override { return "https://example.invalid/mcp"; }
    bool environmentKnown() const override { return true; }
    std::vector<std::string> offeredInvocations(std::int64_t) const override { return {}; }
    std::optional<ReceiverOfficialGuide::Link> rowGuide(Host, std::int64_t) const override { return std::nullopt; }
    // The callback is dropped, so no reply ever arrives and nothing here depends on a service.
    void request(std::string_view, Json, std::function<void(ReceiverWizardDriver::Reply)>) override {}
    // The work is not kept and never runs. The returned function does nothing, since there is
    // nothing to cancel.
    std::function<void()> schedule(std::chrono::milliseconds, std::function<void()>) override
    {
        return [] {};
    }
    // A failed copy is not recorded, so copies holds just the texts that would have reached the
    // pasteboard.
    bool copy(std::string_view text) override
    {
        if (copyWorks) copies.emplace_back(text);
        return copyWorks;
    }
    void openURL(const std::string&) override {}
    void openMainPage(std::string_view) override {}
    void post(std::string_view) override {}
    void openConnectionList(std::optional<Host>) override {}
    void copyInvocation(const std::string&, std::int64_t) override {}
    void applyStatus(const Json&, std::int64_t) override {}
    void applyWizardPlugin(const Json&) override {}
    void invalidateChatConnections() override {}
    void setQuickCopyNotice(std::string) override {}
};

// The member order matters: port and announced are declared before session, whose initializer uses
// them. The constructor body runs after all members are built and closes the circle by pointing
// the port back at the session. Copying a Fixture would leave those links on the old object.
struct Fixture {
    Fixture() { port.session = &session; }
    RecordingPort port;
    int announced = 0;
    ReceiverWizardSession session{port, [this] { ++announced; }};
};

// Builds the reading through Plugin::read from a status that holds nothing but the installation
// state, so the cases differ in that one value.
Plugin plugin(const char* state)
{
    const Json status{{"installationState", state}};
    return Plugin::read(&status);
}

} // namespace

// The wizard is cleared when a known account gives way to something else, whether another account
// or none. Going from no account to g1 keeps the entries, so what was begun before the account was
// known is not lost.
TEST(ReceiverWizardSession, OnlyAnotherKnownAccountClearsTheOldAccountsWizard)
{
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::optional<std::string> after;
        bool cleared;
    };
    const Case cases[] = {
        {"first account", std::nullopt, "g1", false},
        {"same account", "g1", "g1", false},
        {"another account", "g1", "g2", true},
        {"signed out", "g1", std::nullopt, true},
        {"still no account", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Sets the starting account on a fresh session. The four fields are filled only
        // afterwards, so this first observation can't clear them.
        f.session.observeAccount(c.before);
        auto& state = f.session.change();
        state.wizardNotice = "notice";
        state.selectedInvocation = "invocation";
        state.wizardCheckRequestedAt = 5;
        state.wizardCopiedStep = ReceiverConnectionWizard::Step::ai;
        // Forget the announcements made while setting up, so that the count below belongs to the
        // second observation alone.
        f.announced = 0;
        EXPECT_EQ(f.session.observeAccount(c.after), c.cleared);
        EXPECT_EQ(f.session.generation(), c.after);
        EXPECT_EQ(f.session.state().wizardNotice.has_value(), !c.cleared);
        EXPECT_EQ(f.session.state().selectedInvocation.has_value(), !c.cleared);
        EXPECT_EQ(f.session.state().wizardCheckRequestedAt.has_value(), !c.cleared);
        EXPECT_EQ(f.session.state().wizardCopiedStep.has_value(), !c.cleared);
        // Clearing four fields makes one announcement, not four. Going from none to g1 makes none,
        // although generation() changes.
        EXPECT_EQ(f.announced, c.cleared ? 1 : 0);
    }
}

// The notice goes when the state changes to cliMissing or cliUpdate. Reading cliMissing twice
// keeps it, because nothing new was learned, and a change to installed or failed keeps it too.
TEST(ReceiverWizardSession, ThePluginsNewMissingOrOutdatedToolDropsTheNotice)
{
    struct Case {
        const char* before;
        const char* after;
        bool noticeStays;
    };
    const Case cases[] = {
        {"installed", "cliMissing", false},
        {"installed", "cliUpdate", false},
        {"cliMissing", "cliMissing", true},
        {"cliMissing", "installed", true},
        {"installed", "failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        Fixture f;
        // The first reading comes before the notice is set, so only the step from before to after
        // can remove it.
        f.session.observePlugin(plugin(c.before));
        f.session.change().wizardNotice = "notice";
        f.session.observePlugin(plugin(c.after));
        // The new state is stored in every case, whether or not the notice stays.
        EXPECT_EQ(f.session.state().wizardPlugin.state, c.after);
        EXPECT_EQ(f.session.state().wizardNotice.has_value(), c.noticeStays);
    }
}

// Follows one session through the offered list and then through the three outcomes of a copy:
// stale, copied and refused by the pasteboard. The steps build on each other, since the list of
// copies carries over.
TEST(ReceiverWizardSession, AnInvocationIsKeptAndCopiedOnlyWhileOffered)
{
    Fixture f;
    f.session.change().selectedInvocation = "call A";
    f.session.keepOffered({"call A", "call B"});
    EXPECT_EQ(f.session.state().selectedInvocation, "call A");
    // The choice "call A" is missing from the new list, so it is cleared and not replaced by the
    // remaining "call B".
    f.session.keepOffered({"call B"});
    EXPECT_FALSE(f.session.state().selectedInvocation);

    // The pasteboard would work here, so the empty list of copies shows that the offer is checked
    // before anything is copied.
    EXPECT_FALSE(f.session.copyInvocation("call A", {"call B"}));
    EXPECT_TRUE(f.port.copies.empty());
    EXPECT_EQ(f.session.state().wizardNotice, ReceiverWizardSession::invocationStaleNotice);

    EXPECT_TRUE(f.session.copyInvocation("call B", {"call B"}));
    // Exactly one entry: the stale attempt before it left nothing behind.
    EXPECT_EQ(f.port.copies, std::vector<std::string>{"call B"});
    EXPECT_EQ(f.session.state().wizardNotice, ReceiverWizardSession::invocationCopiedNotice);

    // The invocation is still offered, so the failure now comes from the pasteboard and must give
    // a notice different from the stale one.
    f.port.copyWorks = false;
    EXPECT_FALSE(f.session.copyInvocation("call B", {"call B"}));
    EXPECT_EQ(f.session.state().wizardNotice, ReceiverWizardSession::invocationNotCopiedNotice);
}
