#include "ShellFixture.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineDownloadRequest>

namespace {

using ShellLoad = ShellFixture;

QMessageBox* failureAlert(const Shell& shell)
{
    return shell.window()->findChild<QMessageBox*>(QStringLiteral("movra-load-failure"));
}

// The timer that ends a load that takes too long; inactive once the load ended either way.
const QTimer* loadDeadline(const Shell& shell)
{
    return shell.findChild<QTimer*>(QStringLiteral("movra-load-deadline"));
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The downloads the engine offers the profile, each seen once the shell has
// decided on it (its handler runs first): accepted, or cancelled and so
// dropped for good.
class DownloadOffers final {
public:
    explicit DownloadOffers(QWebEngineProfile* profile)
    {
        QObject::connect(profile, &QWebEngineProfile::downloadRequested, &context_,
                         [this](QWebEngineDownloadRequest* download) { offers_.emplace_back(download); });
    }
    std::size_t count() const { return offers_.size(); }
    bool allDropped() const
    {
        return std::ranges::all_of(offers_, [](const QPointer<QWebEngineDownloadRequest>& offer) {
            return !offer || offer->state() == QWebEngineDownloadRequest::DownloadCancelled;
        });
    }

private:
    std::vector<QPointer<QWebEngineDownloadRequest>> offers_;
    QObject context_; // goes first, and the connection with it
};

TEST_F(ShellLoad, DownloadsAreSavedWhereThePersonChoseOnlyFromTheWindowsOwnPages)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(showHome());
    // A block of its own: each case runs in the same document.
    const QString link = QStringLiteral("{ const a = document.createElement('a'); a.href = %1; a.download = 'picked.bin';"
                                        " document.body.appendChild(a); a.click(); }");
    struct Case {
        const char* name;
        QString script;
        bool userInterface;
        bool choose;
        const char* asked; // the suggested name the person saw; null when nobody was asked
        bool saved;
    };
    const Case cases[] = {
        {"an attachment the page navigates to", QStringLiteral("location.href = '/download'"), true, true, "note.bin", true},
        {"a link that asks for a download", link.arg(QStringLiteral("'/download'")), true, true, "picked.bin", true},
        {"the person cancels", QStringLiteral("location.href = '/download'"), true, false, "note.bin", false},
        {"a window in the background", QStringLiteral("location.href = '/download'"), false, true, nullptr, false},
        {"a script's own bytes", link.arg(QStringLiteral("URL.createObjectURL(new Blob(['x']))")), true, true, nullptr,
         false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = dir.filePath(QStringLiteral("saved-%1.bin").arg(++index));
        std::vector<QString> asked;
        shell->allowsUserInterface = c.userInterface;
        shell->saveLocation = [&](const QString& suggested) -> std::optional<QString> {
            asked.push_back(suggested);
            if (!c.choose) return std::nullopt;
            return target;
        };
        const DownloadOffers offers(profile.get());
        js(c.script);
        if (c.saved) {
            EXPECT_TRUE(TestWait::until([&] { return contents(target) == "bytes"; }, 60000));
        } else {
            ASSERT_TRUE(TestWait::until([&] { return offers.count() == 1; })) << "the engine offered no download";
            EXPECT_TRUE(offers.allDropped());
            EXPECT_FALSE(QFile::exists(target));
        }
        ASSERT_EQ(asked.size(), c.asked ? 1U : 0U);
        if (c.asked) {
            EXPECT_EQ(asked.front(), QString::fromLatin1(c.asked));
        }
        EXPECT_EQ(shell->page()->url(), QUrl(QStringLiteral("https://dev.movra.app/")));
        shell->allowsUserInterface = true;
    }
}

TEST_F(ShellLoad, WithoutACallbackThePersonChoosesInAModalSaveDialog)
{
    // The session's home is a throw-away one.
    const QString offeredPath = QDir::home().filePath(QStringLiteral("note.bin"));
    QFile::remove(offeredPath);
    ASSERT_TRUE(showHome());
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "saved" : "cancelled");
        QString offered;
        bool modal = false;
        // The dialog runs inside the engine's signal; answer it from there.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            poll.stop();
            offered = dialog->selectedFiles().value(0);
            modal = dialog->isModal() && dialog->parentWidget() == shell->window();
            // The dialog's own answers, as its buttons give them.
            if (save) static_cast<QDialog*>(dialog)->accept();
            else dialog->reject();
        });
        poll.start(20);
        const DownloadOffers offers(profile.get());
        js(QStringLiteral("location.href = '/download'"));
        ASSERT_TRUE(TestWait::until([&] { return !poll.isActive(); }, 60000));
        EXPECT_EQ(offered, offeredPath);
        EXPECT_TRUE(modal);
        if (save) {
            EXPECT_TRUE(TestWait::until([&] { return contents(offeredPath) == "bytes"; }, 60000));
        } else {
            ASSERT_TRUE(TestWait::until([&] { return offers.count() == 1; }));
            EXPECT_TRUE(offers.allDropped());
            EXPECT_FALSE(QFile::exists(offeredPath));
        }
    }
    QFile::remove(offeredPath);
}

TEST_F(ShellLoad, AHomePageThatNeverAnswersFailsAtTheDeadline)
{
    struct Case {
        const char* name;
        int deadlineMs;
        int delayMs;
        bool userInterface;
        bool alert;
    };
    // An answer in time is given a deadline no loaded machine reaches; the
    // pages that never answer are held far longer than their deadline.
    const Case cases[] = {
        {"no answer in time", 1500, 600000, true, true},
        {"no answer in time, in the background", 1500, 600000, false, false},
        {"an answer in time", 600000, 200, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell = std::make_unique<Shell>(testConfiguration(), profile.get());
        shell->window()->show();
        shell->allowsUserInterface = c.userInterface;
        shell->loadTimeoutMs = c.deadlineMs;
        standIn->switches({{QStringLiteral("homeDelayMs"), c.delayMs}});
        std::optional<bool> finished;
        QObject::connect(shell->page(), &QWebEnginePage::loadFinished, [&](bool ok) { finished = ok; });
        QElapsedTimer timer;
        timer.start();
        shell->load(QUrl(QStringLiteral("https://dev.movra.app/")));
        ASSERT_NE(loadDeadline(*shell), nullptr);
        // The deadline stops the load, which finishes it unsuccessfully; an answer finishes it too.
        ASSERT_TRUE(TestWait::until([&] { return finished.has_value(); }, 120000));
        ASSERT_TRUE(TestWait::until([&] { return !c.alert || failureAlert(*shell) != nullptr; }, 30000));
        EXPECT_EQ(*finished, c.delayMs < c.deadlineMs);
        EXPECT_FALSE(loadDeadline(*shell)->isActive()) << "the deadline outlived the load";
        if (c.alert) {
            EXPECT_GE(timer.elapsed(), c.deadlineMs - 100);
            EXPECT_EQ(failureAlert(*shell)->text(), QStringLiteral("모브라에 연결하지 못했습니다"));
        } else {
            EXPECT_EQ(failureAlert(*shell), nullptr);
        }
    }
    standIn->switches({{QStringLiteral("homeDelayMs"), 0}});
}

TEST_F(ShellLoad, TheDeadlineEndsWithTheDocumentNotWithEverythingItLoads)
{
    shell->window()->show();
    shell->loadTimeoutMs = 600000;
    // A document whose picture never comes, and a jump within a document.
    standIn->answer(QStringLiteral("GET /records"),
                    {{QStringLiteral("body"), QStringLiteral("<!doctype html><p id=\"page\">page</p><img src=\"/slow.png\">")},
                     {QStringLiteral("headers"), QJsonObject{{QStringLiteral("content-type"), QStringLiteral("text/html")}}}});
    standIn->answer(QStringLiteral("GET /slow.png"), {{QStringLiteral("delayMs"), 600000}});
    for (const char* url : {"https://dev.movra.app/records", "https://dev.movra.app/records#mcp"}) {
        SCOPED_TRACE(url);
        shell->load(QUrl(QString::fromLatin1(url)));
        ASSERT_TRUE(TestWait::until([&] { return js(QStringLiteral("!!document.getElementById('page')")).toBool(); }));
        // The picture is still out: only the document can have ended the deadline.
        ASSERT_NE(loadDeadline(*shell), nullptr);
        EXPECT_TRUE(TestWait::until([&] { return !loadDeadline(*shell)->isActive(); }, 60000))
            << "the deadline waits for the picture";
        EXPECT_EQ(failureAlert(*shell), nullptr);
        EXPECT_EQ(shell->page()->url(), QUrl(QString::fromLatin1(url)));
    }
}

TEST_F(ShellLoad, AServerErrorPageIsALoadedPageNotAFailure)
{
    shell->window()->show();
    standIn->switches({{QStringLiteral("home"), QStringLiteral("error")}});
    ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/")));
    // The alert comes from the load's end, reported before the wait above
    // ended, or from the deadline, which the load's end stopped.
    ASSERT_NE(loadDeadline(*shell), nullptr);
    EXPECT_FALSE(loadDeadline(*shell)->isActive());
    EXPECT_EQ(failureAlert(*shell), nullptr);
    EXPECT_EQ(js(QStringLiteral("document.body.textContent.trim()")).toString(), QStringLiteral("error"));
    EXPECT_GT(refreshes, 0);
}

} // namespace
