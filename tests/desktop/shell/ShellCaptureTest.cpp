// The close question while the page records from the microphone, against the
// stand-in's recording page and the engine's fake capture device.

#include "ShellFixture.h"
#include "desktop/shell/DesktopApp.h"
#include "desktop/updates/views/DesktopUpdatesApp.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QEventLoop>
#include <QTimer>

#include <csignal>

namespace {

// Answers every question the shell asks with the button titled `reply`,
// keeping what was asked.
class Person final {
public:
    explicit Person(QString reply) : reply_(std::move(reply))
    {
        timer_.callOnTimeout([this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->property("answered").toBool()) return;
            box->setProperty("answered", true);
            asked.push_back(box->text());
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == reply_) {
                    button->click();
                    return;
                }
            }
            ADD_FAILURE() << "no button " << reply_.toStdString() << " in " << box->text().toStdString();
            box->reject();
        });
        timer_.start(20);
    }
    void answer(QString reply) { reply_ = std::move(reply); }
    void leave() { timer_.stop(); }
    std::vector<QString> asked;

private:
    QString reply_;
    QTimer timer_;
};

const QString microphoneQuestion = QStringLiteral("모브라에서 마이크를 사용할까요?");
const QString closeQuestion = QStringLiteral("녹음 중인 창을 닫을까요?");

class ShellCapture : public ShellFixture {
protected:
    QString pageState() { return js(QStringLiteral("document.getElementById('state').textContent")).toString(); }
    bool record(Person& person)
    {
        person.answer(QStringLiteral("계속"));
        shell->window()->show();
        if (!loadAndWait(QStringLiteral("https://dev.movra.app/record?start"))) return false;
        return TestWait::until([&] { return shell->microphoneCaptureActive(); });
    }
    // A later message over the page's channel: once it is in, so is every
    // message the page sent before it.
    bool pageMessagesIn()
    {
        const int width = 1000 + ++markers_;
        js(QStringLiteral("window.webkit.messageHandlers.movraDesktopChrome.postMessage("
                          "{width: %1, height: 600, headerHeight: 64, blocked: false, rects: []}); true")
               .arg(width));
        return TestWait::until([&] { return shell->chromeGeometry() && shell->chromeGeometry()->width == width; });
    }
    bool liveTracks()
    {
        return js(QStringLiteral("!!window.recording && window.recording.getAudioTracks().some((t) => t.readyState === 'live')"))
            .toBool();
    }

private:
    int markers_ = 0;
};

TEST_F(ShellCapture, ClosingWhileRecordingAsksAndCancelKeepsTheWindowAndTheRecording)
{
    Person person(QStringLiteral("계속"));
    ASSERT_TRUE(record(person));
    EXPECT_EQ(person.asked, std::vector<QString>{microphoneQuestion});

    person.answer(QStringLiteral("취소"));
    shell->window()->close();
    EXPECT_TRUE(shell->window()->isVisible());
    EXPECT_TRUE(shell->microphoneCaptureActive());
    EXPECT_TRUE(liveTracks());

    person.answer(QStringLiteral("계속"));
    shell->window()->close();
    EXPECT_FALSE(shell->window()->isVisible());
    EXPECT_EQ(person.asked, (std::vector<QString>{microphoneQuestion, closeQuestion, closeQuestion}));
    // The root window only hides, so the app ends the page's recording itself.
    EXPECT_FALSE(shell->microphoneCaptureActive());
    ASSERT_TRUE(TestWait::until([&] { return !liveTracks(); }));
}

TEST_F(ShellCapture, WithoutALiveMicrophoneTheWindowClosesWithoutAQuestion)
{
    Person person(QStringLiteral("계속"));
    ASSERT_TRUE(record(person));
    js(QStringLiteral("stopRecording()"));
    ASSERT_TRUE(TestWait::until([&] { return !shell->microphoneCaptureActive(); }));
    shell->window()->close();
    EXPECT_FALSE(shell->window()->isVisible());
    EXPECT_EQ(person.asked, std::vector<QString>{microphoneQuestion});
}

TEST_F(ShellCapture, OnlyAGrantedLiveRecordingOfTheCurrentHomeDocumentCounts)
{
    struct Case {
        const char* name;
        std::function<void(Person&)> act;
    };
    const std::vector<Case> cases = {
        {"the person refuses the microphone",
         [this](Person& p) {
             p.answer(QStringLiteral("취소"));
             shell->window()->show();
             ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/record?start")));
             ASSERT_TRUE(TestWait::until([&] { return pageState().startsWith(QStringLiteral("refused")); }));
         }},
        {"the page claims a recording it was never granted",
         [this](Person&) {
             shell->window()->show();
             ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/record")));
             js(QStringLiteral("document.dispatchEvent(new CustomEvent('movra-desktop-message',"
                                 " { detail: JSON.stringify(['movraDesktopCapture', '{\"audio\":true}']) }))"));
             ASSERT_TRUE(pageMessagesIn());
         }},
        {"the recording page was left for another document",
         [this](Person& p) {
             ASSERT_TRUE(record(p));
             ASSERT_TRUE(loadAndWait(QStringLiteral("https://dev.movra.app/")));
             // The new document announces itself over the page channel, which
             // may come after the load has finished.
             ASSERT_TRUE(TestWait::until([&] { return !shell->microphoneCaptureActive(); }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Person person(QStringLiteral("계속"));
        c.act(person);
        EXPECT_FALSE(shell->microphoneCaptureActive());
        const auto asked = person.asked.size();
        shell->window()->close();
        EXPECT_FALSE(shell->window()->isVisible());
        EXPECT_EQ(person.asked.size(), asked) << "no close question";
    }
}

TEST_F(ShellCapture, ARefusedNavigationKeepsTheRecordingDocumentAndItsQuestion)
{
    Person person(QStringLiteral("계속"));
    ASSERT_TRUE(record(person));
    // The engine starts a load for these and stops it when the app refuses it;
    // the recording document stays.
    LoadEnds ends(shell->page());
    js(QStringLiteral("location.href = 'https://other.test/idp'"));
    js(QStringLiteral("history.pushState({}, '', '/record?step=2')"));
    ASSERT_TRUE(TestWait::until([&] {
        return ends.ended(QStringLiteral("https://other.test/idp"))
               && shell->page()->url() == QUrl(QStringLiteral("https://dev.movra.app/record?step=2"));
    }));
    // Whatever the page said meanwhile, a new document's word among it, is in.
    ASSERT_TRUE(pageMessagesIn());
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_TRUE(shell->microphoneCaptureActive());
    person.answer(QStringLiteral("취소"));
    shell->window()->close();
    EXPECT_TRUE(shell->window()->isVisible());
    EXPECT_EQ(person.asked.back(), closeQuestion);
}

// Closing the main window closes its pop-ups. A recording pop-up asks first,
// and while it asks another pop-up's page closes its own window, which goes
// before the question is answered.
TEST_F(ShellCapture, ClosingTheMainWindowClosesEveryPopUpThoughOneGoesWhileAnotherAsks)
{
    Person person(QStringLiteral("계속"));
    ASSERT_TRUE(showHome());
    // Sign-in pop-ups: a pop-up onto any other home page hands it to the main window and closes.
    js(QStringLiteral("for (const [id, top] of [['a', 200], ['b', 260]]) { const l = document.createElement('a'); l.id = id;"
                      " l.href = '/auth/start'; l.target = '_blank'; l.textContent = id;"
                      " l.style = 'display:block;position:absolute;left:300px;width:100px;height:30px;top:' + top + 'px';"
                      " document.body.appendChild(l); }"));
    click(QStringLiteral("#a"));
    ASSERT_TRUE(TestWait::until([&] { return shell->children().size() == 1; }));
    click(QStringLiteral("#b"));
    ASSERT_TRUE(TestWait::until([&] { return shell->children().size() == 2; }));
    const QPointer<Shell> a = shell->children()[0];
    const QPointer<Shell> b = shell->children()[1];
    ASSERT_TRUE(TestWait::until([&] {
        return a->page()->url().path() == QStringLiteral("/auth/start") && b->page()->url().path() == QStringLiteral("/auth/start");
    }));
    js(a->page(), QStringLiteral("navigator.mediaDevices.getUserMedia({ audio: true }).then((s) => { window.kept = s; })"));
    ASSERT_TRUE(TestWait::until([&] { return a->microphoneCaptureActive(); }, 15000));
    ASSERT_EQ(person.asked, std::vector<QString>{microphoneQuestion});

    // The close question: B's page closes its window, and once B is gone the person answers.
    person.leave();
    int questions = 0;
    QPointer<QMessageBox> seen;
    QElapsedTimer up;
    QTimer driver;
    driver.callOnTimeout([&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->text() != closeQuestion) return;
        if (box != seen) {
            seen = box;
            ++questions;
            up.start();
            if (b) b->page()->runJavaScript(QStringLiteral("window.close()"));
            return;
        }
        if (b && up.elapsed() < 15000) return;
        if (b) ADD_FAILURE() << "the other pop-up never went";
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QStringLiteral("계속")) button->click();
        }
    });
    driver.start(20);
    shell->window()->close();
    driver.stop();
    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(shell->window()->isVisible());
    EXPECT_TRUE(TestWait::until([&] { return shell->children().empty(); }));
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
}

// The whole app's quit gate sees the page's recording: a person's quit asks
// first and "취소" keeps everything running; SIGTERM never asks and ends the loop.
// Last in the file: the app's exit also ends any later loop of this process.
TEST_F(ShellCapture, TheAppsQuitAsksAPersonWhileRecordingButASignalNeverWaits)
{
    Person person(QStringLiteral("계속"));
    DesktopApp::Hooks hooks;
    hooks.profile = profile.get();
    auto updates = DesktopUpdatesApp::wire(hooks, nullptr, nullptr, ShellLaunch{});
    const auto personQuit = hooks.quit;
    ASSERT_TRUE(personQuit);
    PropertyList::Dictionary information;
    information.emplace("MovraEnvironment", PropertyList::Value{std::string("dev")});
    information.emplace("MovraStartURL", PropertyList::Value{std::string("https://dev.movra.app/")});
    DesktopApp app(std::move(information), ShellLaunch{}, std::move(hooks));
    updates->attach(app);
    ASSERT_EQ(app.start(), DesktopApp::Start::running);
    Shell* window = app.shell();
    ASSERT_NE(window, nullptr);
    window->page()->load(QUrl(QStringLiteral("https://dev.movra.app/record?start")));
    ASSERT_TRUE(TestWait::until([&] { return window->microphoneCaptureActive(); }, 15000));
    ASSERT_EQ(person.asked, std::vector<QString>{microphoneQuestion});

    person.answer(QStringLiteral("취소"));
    personQuit();
    EXPECT_EQ(person.asked, (std::vector<QString>{microphoneQuestion, QStringLiteral("녹음 중인 모브라를 종료할까요?")}));
    EXPECT_FALSE(updates->updates().quitting());
    EXPECT_TRUE(window->microphoneCaptureActive());
    EXPECT_TRUE(window->window()->isVisible());

    QEventLoop loop;
    QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(loop.exec(), 0) << "the signal did not end the app's loop";
    EXPECT_EQ(person.asked.size(), 2u) << "a signal's quit asked the person";
}

} // namespace
