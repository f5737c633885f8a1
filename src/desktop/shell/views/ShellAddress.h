#pragma once

// How the files of `Shell` spell an address: the engine's fully encoded form,
// the one the navigation policy compares; the sign-in paths of the home
// origin, which switch a window into sign-in mode; and what an address of the
// page means under the navigation policy.

#include "desktop/shell/NavigationPolicy.h"

#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <string>

namespace ShellAddress {

inline std::string text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

inline bool authPath(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    return path.startsWith(QStringLiteral("/auth/")) || path.startsWith(QStringLiteral("/legacy-link/"));
}

// A sign-in page of the home origin.
inline bool authentication(const NavigationPolicy& policy, const QUrl& url)
{
    return policy.isHome(text(url)) && authPath(url);
}

// The page at `url` is of the home origin.
inline bool homeOrigin(const NavigationPolicy& policy, const QUrl& url)
{
    return !url.isEmpty()
           && policy.isHomeOrigin(url.scheme().toStdString(), url.host(QUrl::FullyEncoded).toStdString(),
                                  static_cast<std::uint32_t>(std::max(url.port(), 0)));
}

// The page at `url` is a home document other than a sign-in page.
inline bool homeDocument(const NavigationPolicy& policy, const QUrl& url)
{
    return !url.isEmpty() && policy.isHome(text(url)) && !authPath(url);
}

} // namespace ShellAddress
