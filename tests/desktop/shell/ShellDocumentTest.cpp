#include "ShellRolesApp.h"
#include "desktop/shell/views/ShellDocument.h"
#include "support/QtWaitUntil.h"

#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

class ShellDocumentRole : public ::testing::Test {
protected:
    void SetUp() override
    {
        rolesApp();
        document = std::make_unique<ShellDocument>(ShellDocument::Context{
            .owner = owner,
            .loadTimeoutMs = timeoutMs,
            .stopLoad = [this] { ++stops; },
            .loadTimedOut = [this] { ++timeouts; },
            .stopCapture = [this] { ++captureStops; },
        });
    }
    const QTimer* deadline() const { return owner.findChild<QTimer*>(QStringLiteral("movra-load-deadline")); }

    QObject owner;
    int timeoutMs = 60000;
    int stops = 0;
    int timeouts = 0;
    int captureStops = 0;
    std::unique_ptr<ShellDocument> document;
};

const QUrl home(QStringLiteral("https://dev.movra.app/"));

TEST_F(ShellDocumentRole, ALoadWithoutADocumentIsStoppedAndFailsOnceAtItsDeadline)
{
    timeoutMs = 50;
    document->loadRequested(home, QUrl());
    ASSERT_NE(deadline(), nullptr);
    EXPECT_TRUE(document->loadPending());
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return timeouts > 0; }));
    TestSupport::waitUntilPumping([] { return false; }, 200ms);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(timeouts, 1);
    EXPECT_FALSE(document->loadPending());
}

TEST_F(ShellDocumentRole, OnlyADocumentOfThePagesOriginEndsTheWait)
{
    struct Case {
        const char* name;
        const char* origin;
        const char* current;
        bool ended;
    };
    const Case cases[] = {
        {"the loaded page's own document", "https://dev.movra.app", "https://dev.movra.app/records", true},
        {"the default port spelled out", "https://dev.movra.app", "https://dev.movra.app:443/", true},
        {"an empty document of no origin", "null", "https://dev.movra.app/", false},
        {"a replaced document of another origin", "https://other.test", "https://dev.movra.app/", false},
        {"another port", "https://dev.movra.app:8443", "https://dev.movra.app/", false},
        {"nothing shown yet", "https://dev.movra.app", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        document->loadRequested(home, QUrl());
        document->captureGranted();
        document->captureReported(true);
        document->documentStarted(QString::fromLatin1(c.origin), QUrl(QString::fromLatin1(c.current)));
        EXPECT_EQ(document->loadPending(), !c.ended);
        // Whichever document it was, a new one holds no tracks of the old.
        EXPECT_FALSE(document->capturing());
    }
    EXPECT_EQ(timeouts, 0);
}

TEST_F(ShellDocumentRole, AJumpWithinTheDocumentHasNoDeadlineAndEndsTheOneRunning)
{
    const QUrl records(QStringLiteral("https://dev.movra.app/records"));
    document->loadRequested(records, home);
    EXPECT_TRUE(document->loadPending());
    document->loadRequested(QUrl(QStringLiteral("https://dev.movra.app/records#mcp")), records);
    EXPECT_FALSE(document->loadPending());
    // A fragment of another document is a load of its own.
    document->loadRequested(QUrl(QStringLiteral("https://dev.movra.app/other#mcp")), records);
    EXPECT_TRUE(document->loadPending());
    document->loadEnded();
    EXPECT_FALSE(document->loadPending());
}

TEST_F(ShellDocumentRole, ThePageRecordsOnlyWithTheGrantAndLiveTracksAndClosingEndsThem)
{
    EXPECT_FALSE(document->capturing());
    document->captureReported(true);
    EXPECT_FALSE(document->capturing()) << "tracks the app never granted";
    document->captureGranted();
    EXPECT_TRUE(document->capturing());
    document->processEnded();
    EXPECT_FALSE(document->capturing());

    // Ending asks the page to stop only when it may hold tracks.
    document->endCapture();
    EXPECT_EQ(captureStops, 0);
    document->captureReported(true);
    document->endCapture();
    EXPECT_EQ(captureStops, 1);
    EXPECT_FALSE(document->capturing());
}

} // namespace
