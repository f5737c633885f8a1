#include "desktop/shell/views/Shell.h"

#include "desktop/shell/views/ShellParts.h"
#include "desktop/shell/views/WindowChrome.h"

#include <QTimer>

// The page's script messages: each read without trust, then acted on only
// from the main frame of the home origin and within its window.

void Shell::pageMessage(const QString& name, const QString& isolatedOrigin, const QString& messageText)
{
    // The origin comes from the engine: the main frame's current address, and
    // the isolated world's own location, which the page cannot change.
    const QByteArray bytes = messageText.toUtf8();
    const auto body = ShellPageMessages::read(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!body) return;
    const bool trusted = homeOriginNow() && isolatedOrigin.toStdString() == config_.origin();
    if (name == QStringLiteral("movraDesktopIdentity")) {
        if (!isRoot() || isConsentWindow() || !trusted || !ShellPageMessages::isIdentityRefresh(*body)) return;
        if (!identityThrottle_.admit(now())) return;
        if (identityNeedsRefresh) identityNeedsRefresh();
    } else if (name == QStringLiteral("movraDesktopConnection")) {
        if (!connectionHelpInstalled_) return;
        if (!ShellPageMessages::acceptsConnectionHelp(*body, true, isRoot(), isConsentWindow(), true, trusted,
                                                      homeDocument())) {
            return;
        }
        if (!connectionThrottle_.admit(now())) return;
        if (connectionHelpOpen) connectionHelpOpen();
    } else if (name == QStringLiteral("movraDesktopDocument")) {
        // A new main-frame document has none of the old one's tracks nor its
        // grant (the engine asks again for every capture). A start load alone
        // does not say this: a refused navigation starts one and keeps the document.
        if (ShellPageMessages::isDocumentStart(*body)) {
            // A document arrived: the load is past waiting for the server.
            loadDeadline_->stop();
            captureGranted_ = false;
            captureReported_ = false;
            // The document that reported an action can no longer settle it.
            sources_.clear();
        }
    } else if (name == QStringLiteral("movraDesktopSource")) {
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) sourceReported(*address);
    } else if (name == QStringLiteral("movraDesktopSourceTaken") || name == QStringLiteral("movraDesktopSourceDropped")) {
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) {
            sourceSettled(*address, name == QStringLiteral("movraDesktopSourceTaken"));
        }
    } else if (name == QStringLiteral("movraDesktopOpen")) {
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) windowOpened(*address);
    } else if (name == QStringLiteral("movraDesktopCapture")) {
        // Only changes are reported, so nothing is throttled: a dropped "ended"
        // would keep the question for nothing. Lowering the state needs no
        // trust; only the home origin's main frame may raise it.
        const auto audio = ShellPageMessages::captureState(*body);
        if (audio && (!*audio || trusted)) captureReported_ = *audio;
    } else if (name == QStringLiteral("movraDesktopChrome")) {
        if (!chrome_ || !trusted) return;
        auto geometry = ShellPageMessages::chromeGeometry(*body);
        if (!geometry) return;
        geometry_ = *geometry;
        chrome_->geometry(*geometry);
        chrome_->fullscreen(chrome_->fullscreenActive() || window_->isFullScreen());
    }
}
