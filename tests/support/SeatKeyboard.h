#pragma once

// The desktop's keyboard, for tests that must know which window holds it:
// keys typed with xdotool on the X screen whose keyboard the desktop reads
// (MOVRA_SEAT_DISPLAY under weston-seat-screen.sh, where weston reads the
// screen around it; DISPLAY under an X window manager) reach only the window
// the desktop gave the keyboard, whatever Qt believes of its own windows.

#include "support/QtWaitUntil.h"

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QWidget>

#include <chrono>

namespace TestSupport {

inline QString seatDisplay()
{
    const QString seat = qEnvironmentVariable("MOVRA_SEAT_DISPLAY");
    return seat.isEmpty() ? qEnvironmentVariable("DISPLAY") : seat;
}

// Types `key` on the seat once; true when xdotool did so.
inline bool typeOnSeat(const QString& key)
{
    QProcess xdotool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), seatDisplay());
    xdotool.setProcessEnvironment(environment);
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
    if (!waitUntilPumping([&] { return xdotool.state() == QProcess::NotRunning; }, std::chrono::seconds(20))) {
        xdotool.kill();
        xdotool.waitForFinished(5000);
        return false;
    }
    return xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

// Whether a key typed on the seat reaches `window` (it or a widget inside it),
// typed again each half second until it does or `within` is over.
inline bool keyboardReaches(QWidget& window, std::chrono::milliseconds within = std::chrono::seconds(20),
                            const QString& key = QStringLiteral("shift"))
{
    struct Presses final : QObject {
        QPointer<QWidget> window;
        bool reached = false;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (event->type() == QEvent::KeyPress && widget != nullptr && window && widget->window() == window) {
                reached = true;
            }
            return false;
        }
    } presses;
    presses.window = &window;
    qApp->installEventFilter(&presses);
    const auto until = std::chrono::steady_clock::now() + within;
    while (!presses.reached && std::chrono::steady_clock::now() < until) {
        if (!typeOnSeat(key)) break;
        waitUntilPumping([&] { return presses.reached; }, std::chrono::milliseconds(500));
    }
    qApp->removeEventFilter(&presses);
    return presses.reached;
}

} // namespace TestSupport
