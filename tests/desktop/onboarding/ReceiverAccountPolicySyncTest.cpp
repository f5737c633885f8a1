// The policy sync on its own: no onboarding, no consent channel. The test
// writes the owner lease itself and renews it as the channel does, and the
// service and the receiver are the stand-ins of the whole road.

#include "OnboardingFixture.h"
#include "desktop/onboarding/ReceiverAccountPolicySync.h"
#include "desktop/onboarding/ReceiverOwnerLease.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

using namespace OnboardingTest;

namespace {

using Steps = ReceiverOnboardingSteps;

// The loop's clock is the only time here. The lease renewal and the receiver's poll schedule
// themselves again after each run, so both go on for as long as a test advances the loop and stand
// still between advances.
class PolicySyncAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        web.loop = &loop;
        web.serverReplies = false;
        receiver.generation = "generation-1";
        receiver.generationAccount = "acct-1";
        // The store has to be prepared before the first lease is written, and the lease is in
        // place before the sync exists, so the first schedule finds a live one.
        ASSERT_TRUE(store.prepare());
        renewLease();
        Steps::Ports ports;
        ports.loop = loop.ports();
        ports.receiver = receiver.ports(root);
        ports.web = web.port();
        // The identity answers on a later turn of the loop, not inside the call. It names the
        // account that context() names.
        ports.refreshIdentity = [this](std::function<void(std::optional<ReceiverShellAccount>)> done) {
            loop.schedule(0, [done] { done(ReceiverShellAccount{"acct-1", "Person"}); });
        };
        ports.pid = ::getpid();
        sync = std::make_unique<ReceiverAccountPolicySync>(std::move(ports));
        pollReceiver();
    }

    void TearDown() override
    {
        // The sync goes first, then the loop runs 10 ms more, so callbacks still queued run while
        // the fixture's other members exist.
        sync.reset();
        loop.advance(10);
    }

    // The consent channel's lease, written again every 5 seconds.
    void renewLease()
    {
        // The expiry counts from the loop's clock, not the wall clock. Each renewal encodes the
        // current member, so a nonce changed by a test stays changed in later renewals.
        lease.expiresAtMs = loop.now() + ReceiverOwnerLease::lifetimeMs;
        ASSERT_TRUE(store.write(ReceiverOwnerLease::file, lease.encode()));
        loop.schedule(5000, [this] { renewLease(); });
    }

    void pollReceiver()
    {
        // The flag is read at each tick, so a test can silence the receiver at any point while the
        // polling itself goes on.
        loop.schedule(50, [this] {
            if (receiverAnswers) receiver.poll(store);
            pollReceiver();
        });
    }

    // The file name comes from the account and the endpoint, so both must match the lease and the
    // context. An existing directory is kept, an existing file is replaced, and the mode is set
    // after the write because the stream creates the file under the process's umask.
    void writeLocalPolicy(bool automaticReplies)
    {
        ::mkdir((root + "/account-policies").c_str(), 0700);
        const Json policy{{"version", 1}, {"accountId", "acct-1"}, {"endpoint", endpoint},
                          {"automaticReplies", automaticReplies}, {"paused", false}, {"revision", 4}};
        const std::string path = root + "/account-policies/" + ReceiverLocalPolicy::fileName("acct-1", endpoint);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << policy.dump();
        ::chmod(path.c_str(), 0600);
    }

    // Copies the lease's values at the moment of the call. A lease changed afterwards no longer
    // matches a context handed out before.
    Steps::Context context() const { return {"acct-1", lease.instance, lease.nonce, helperPid, 1}; }
    std::string request() const { return root + "/integrated-auth/account-policy-request.json"; }
    std::size_t policyCalls() const
    {
        return static_cast<std::size_t>(std::count(web.calls.begin(), web.calls.end(), "GET /api/desktop-receiver/policy"));
    }

    TestSupport::TempDir temp;
    std::string root = temp / "state";
    ManualLoop loop;
    FakeWeb web;
    FakeReceiver receiver;
    ReceiverConsentStore store{root};
    ReceiverOwnerLease lease{"0b8f3c2e-7d41-4a6f-9e2b-5c1d8a7f6e30", std::string(43, 'n'), ::getpid(), endpoint, "acct-1", 0};
    bool receiverAnswers = true;
    std::unique_ptr<ReceiverAccountPolicySync> sync;
};

TEST_F(PolicySyncAlone, SyncsAreSpacedFifteenSecondsApartAndNeverOverlap)
{
    writeLocalPolicy(true);
    sync->schedule(context());
    // No turn of the loop lies between the two calls, so one GET and one request at the end mean
    // that the second call started nothing.
    sync->schedule(context());
    ASSERT_TRUE(loop.runUntil([&] { return sync->status().lastAppliedAtMs.has_value(); }));
    EXPECT_EQ(policyCalls(), 1U);
    EXPECT_EQ(receiver.policyRequests.size(), 1U);

    loop.advance(5000);
    sync->schedule(context());
    loop.advance(1000);
    EXPECT_EQ(policyCalls(), 1U) << "5 seconds after the last start";

    // The advances add up to 5 + 1 + 9 = 15 seconds since the sync was applied, which is no
    // earlier than its start, so the spacing has run out and this call must start a second one.
    loop.advance(9000);
    sync->schedule(context());
    ASSERT_TRUE(loop.runUntil([&] { return policyCalls() == 2U; }));
}

TEST_F(PolicySyncAlone, WhatEndsASyncWithoutARequestAndWhetherItCountsAsAFailure)
{
    struct Case {
        const char* name;
        bool localPolicy;
        std::int64_t revision;
        std::optional<Steps::Error> error; // absent: the sync ended quietly
    };
    const Case cases[] = {
        {"no local policy yet", false, 7, std::nullopt},
        {"a revision below 0", true, -1, Steps::Failure::rejected},
        {"a revision of 2^53", true, std::int64_t{1} << 53, Steps::Decoding{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case wrote, so that a case without a local policy has none
        // whatever the order of the table.
        std::filesystem::remove_all(root + "/account-policies");
        if (c.localPolicy) writeLocalPolicy(true);
        web.revision = c.revision;
        // Each case comes about a second after the one before. Without this call the spacing would
        // hold back its sync, and the failure of the second case would make the third count 2
        // instead of 1.
        sync->forgetAccount();
        const auto calls = policyCalls();
        sync->schedule(context());
        ASSERT_TRUE(loop.runUntil([&] { return policyCalls() == calls + 1; }));
        // One more second gives a late request time to appear before the checks that there is
        // none.
        loop.advance(1000);
        EXPECT_TRUE(receiver.policyRequests.empty());
        EXPECT_FALSE(exists(request()));
        EXPECT_EQ(sync->status().consecutiveFailures, c.error ? 1 : 0);
        EXPECT_EQ(sync->status().lastError, c.error);
    }
}

TEST_F(PolicySyncAlone, ALeaseThatChangesDuringTheWaitEndsTheSyncAndTakesItsRequestBack)
{
    writeLocalPolicy(true);
    receiverAnswers = false;
    sync->schedule(context());
    ASSERT_TRUE(loop.runUntil([&] { return exists(request()); }));

    // The sync still holds the old nonce in its context. The new lease is written at once instead
    // of waiting up to 5 seconds for the renewal, and with the receiver silent no answer can end
    // the wait first.
    lease.nonce = std::string(43, 'm');
    ASSERT_TRUE(store.write(ReceiverOwnerLease::file, lease.encode()));
    ASSERT_TRUE(loop.runUntil([&] { return sync->status().consecutiveFailures == 1; }));
    EXPECT_EQ(sync->status().lastError, Steps::Error(Steps::Failure::stale));
    EXPECT_FALSE(exists(request())) << "the request leaves with the sync";
}

TEST_F(PolicySyncAlone, ARemovalOfItsRequestTheStoreRefusedIsTriedAgain)
{
    writeLocalPolicy(true);
    receiverAnswers = false;
    sync->schedule(context());
    ASSERT_TRUE(loop.runUntil([&] { return exists(request()); }));
    ASSERT_EQ(::chmod(request().c_str(), 0640), 0);
    sync->cancel();
    EXPECT_TRUE(exists(request())) << "the store touches no file of the wrong mode";

    // The mode is still wrong, so this attempt fails too and must leave the removal pending. Only
    // then can the next call, after the mode is 0600 again, take the file away.
    sync->retryWithdrawals();
    EXPECT_TRUE(exists(request()));
    ASSERT_EQ(::chmod(request().c_str(), 0600), 0);
    sync->retryWithdrawals();
    EXPECT_FALSE(exists(request()));
    EXPECT_EQ(sync->status().consecutiveFailures, 0) << "a cancelled sync counts for nothing";
}

} // namespace
