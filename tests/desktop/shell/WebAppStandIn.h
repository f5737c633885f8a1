#pragma once

// The web app stand-in (tests/fixtures/web-app/server.js) as a child process
// of the test, on the default HTTPS port of the private network namespace
// that web-app-session.sh made, with the certificate that script created.

#include "support/QtWaitUntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <functional>
#include <vector>

namespace TestWait {

// Runs the event loop until `done` holds or `ms` pass (times the run's time
// scale). The bound only ends a wait that failed: the sanitized web engine on
// two loaded cores has taken over ten seconds for one page, and a minute is
// the safety net for anything that waits on another process.
inline bool until(const std::function<bool()>& done, int ms = 60000)
{
    return TestSupport::waitUntilPumping(done, std::chrono::milliseconds(ms));
}

// Runs the event loop for `ms`, whatever happens.
inline void spin(int ms) { TestSupport::pumpFor(std::chrono::milliseconds(ms)); }

} // namespace TestWait

class WebAppStandIn final {
public:
    bool start()
    {
        process_.setProgram(QStringLiteral("node"));
        process_.setArguments({QStringLiteral(MOVRA_SOURCE_DIR "/tests/fixtures/web-app/server.js"),
                               QStringLiteral("--cert"), qEnvironmentVariable("MOVRA_WEB_APP_CERT"),
                               QStringLiteral("--key"), qEnvironmentVariable("MOVRA_WEB_APP_KEY"),
                               QStringLiteral("--port"), QStringLiteral("443")});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
        process_.start();
        // node starts in well under a second on an idle machine; a loaded one
        // (every suite starting its own stand-in) can take many.
        return TestWait::until([this] { return callbackPort_ != 0; }, 60000);
    }
    ~WebAppStandIn()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) process_.kill();
    }
    int callbackPort() const { return callbackPort_; }

    void control(const QJsonObject& command)
    {
        const auto before = controls_;
        process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + "\n");
        TestWait::until([&] { return controls_ > before; }, 60000);
    }
    void reset() { control({{QStringLiteral("reset"), true}}); log_.clear(); }
    void switches(const QJsonObject& values) { control({{QStringLiteral("switches"), values}}); }
    void answer(const QString& key, const QJsonObject& step) { control({{QStringLiteral("answer"), QJsonObject{{key, step}}}}); }

    // Requests seen so far, in order.
    std::vector<QJsonObject> requests(const QString& path = {}) const
    {
        std::vector<QJsonObject> found;
        for (const auto& entry : logged(QStringLiteral("request"))) {
            if (path.isEmpty() || entry.value(QStringLiteral("path")).toString() == path) found.push_back(entry);
        }
        return found;
    }
    // The stand-in's log lines of one kind so far, in order.
    std::vector<QJsonObject> logged(const QString& kind) const
    {
        std::vector<QJsonObject> found;
        for (const auto& entry : log_) {
            if (entry.value(QStringLiteral("kind")).toString() == kind) found.push_back(entry);
        }
        return found;
    }

private:
    void read()
    {
        buffer_ += process_.readAllStandardOutput();
        qsizetype end;
        while ((end = buffer_.indexOf('\n')) >= 0) {
            const QByteArray line = buffer_.left(end);
            buffer_.remove(0, end + 1);
            if (line.startsWith("ready ")) {
                callbackPort_ = line.split(' ').value(2).toInt();
                continue;
            }
            const auto object = QJsonDocument::fromJson(line).object();
            if (object.value(QStringLiteral("kind")).toString() == QStringLiteral("control")) ++controls_;
            log_.push_back(object);
        }
    }

    QProcess process_;
    QByteArray buffer_;
    int callbackPort_ = 0;
    int controls_ = 0;
    std::vector<QJsonObject> log_;
};
