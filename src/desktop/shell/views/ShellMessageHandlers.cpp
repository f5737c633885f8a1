#include "desktop/shell/views/ShellMessageHandlers.h"

#include "desktop/shell/views/Shell.h"

#include "desktop/shell/views/ShellParts.h"
#include "desktop/shell/views/WindowChrome.h"

#include <QTimer>

void ShellMessageHandlers::handle(const QString& name, const QString& isolatedOrigin, const QString& messageText)
{
    // The origin comes from the engine: the main frame's current address, and
    // the isolated world's own location, which the page cannot change.
    const QByteArray bytes = messageText.toUtf8();
    const auto body = ShellPageMessages::read(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!body) return;
    const bool trusted = shell_.homeOriginNow() && isolatedOrigin.toStdString() == shell_.config_.origin();
    if (name == QStringLiteral("movraDesktopIdentity")) {
        if (!shell_.isRoot() || shell_.isConsentWindow() || !trusted || !ShellPageMessages::isIdentityRefresh(*body)) return;
        if (!identityThrottle_.admit(shell_.now())) return;
        if (shell_.identityNeedsRefresh) shell_.identityNeedsRefresh();
    } else if (name == QStringLiteral("movraDesktopConnection")) {
        if (!connectionHelpInstalled_) return;
        if (!ShellPageMessages::acceptsConnectionHelp(*body, true, shell_.isRoot(), shell_.isConsentWindow(), true,
                                                      trusted, shell_.homeDocument())) {
            return;
        }
        if (!connectionThrottle_.admit(shell_.now())) return;
        if (shell_.connectionHelpOpen) shell_.connectionHelpOpen();
    } else if (name == QStringLiteral("movraDesktopDocument")) {
        // A new main-frame document has none of the old one's tracks nor its
        // grant (the engine asks again for every capture). A start load alone
        // does not say this: a refused navigation starts one and keeps the document.
        if (ShellPageMessages::isDocumentStart(*body)) {
            shell_.document_.documentStarted();
            // The document that reported an action can no longer settle it.
            shell_.navigation_.documentStarted();
        }
    } else if (name == QStringLiteral("movraDesktopSource")) {
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) shell_.navigation_.sourceReported(*address);
    } else if (name == QStringLiteral("movraDesktopSourceTaken") || name == QStringLiteral("movraDesktopSourceDropped")) {
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) {
            shell_.navigation_.sourceSettled(*address, name == QStringLiteral("movraDesktopSourceTaken"));
        }
    } else if (name == QStringLiteral("movraDesktopOpen")) {
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) shell_.navigation_.windowOpened(*address);
    } else if (name == QStringLiteral("movraDesktopCapture")) {
        // Only changes are reported, so nothing is throttled: a dropped "ended"
        // would keep the question for nothing. Lowering the state needs no
        // trust; only the home origin's main frame may raise it.
        const auto audio = ShellPageMessages::captureState(*body);
        if (audio && (!*audio || trusted)) shell_.document_.captureReported(*audio);
    } else if (name == QStringLiteral("movraDesktopChrome")) {
        WindowChrome* const chrome = shell_.chrome_;
        if (!chrome || !trusted) return;
        auto geometry = ShellPageMessages::chromeGeometry(*body);
        if (!geometry) return;
        geometry_ = *geometry;
        chrome->geometry(*geometry);
        chrome->fullscreen(chrome->fullscreenActive() || shell_.window_->isFullScreen());
    }
}
