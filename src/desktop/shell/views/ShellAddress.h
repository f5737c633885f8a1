#pragma once

// How the files of `Shell` spell an address: the engine's fully encoded form,
// the one the navigation policy compares; and the sign-in paths of the home
// origin, which switch a window into sign-in mode.

#include <QString>
#include <QUrl>

#include <string>

namespace ShellAddress {

inline std::string text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

inline bool authPath(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    return path.startsWith(QStringLiteral("/auth/")) || path.startsWith(QStringLiteral("/legacy-link/"));
}

} // namespace ShellAddress
