#pragma once

// weston's own screenshot of its whole output (weston-screen.sh runs it with
// its screenshooter allowed), kept at `file` for a look by eye. This thread's
// Qt event loop runs meanwhile, so that the windows' last pictures reach
// weston. Nothing is kept when the screenshooter fails; a test asserts nothing
// on it.

#include "support/QtWaitUntil.h"

#include <QProcess>
#include <QString>

#include <filesystem>
#include <system_error>

namespace TestSupport {

inline void keepWestonScreenshot(const std::filesystem::path& file)
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::path folder = file.parent_path() / ".screenshooter";
    fs::remove_all(folder, ignored);
    fs::create_directories(folder, ignored);
    QProcess shooter;
    shooter.setWorkingDirectory(QString::fromStdString(folder.string()));
    shooter.start(QStringLiteral("weston-screenshooter"), {});
    if (!waitUntilPumping([&] { return shooter.state() == QProcess::NotRunning; }, std::chrono::seconds(30)))
        shooter.kill();
    shooter.waitForFinished(5000);
    for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::rename(entry.path(), file, ignored);
    fs::remove_all(folder, ignored);
}

} // namespace TestSupport
