#include "desktop/shell/views/ShellMessageHandlers.h"

#include "desktop/shell/views/ShellAddress.h"
#include "desktop/shell/views/ShellDocument.h"
#include "desktop/shell/views/ShellNavigation.h"

void ShellMessageHandlers::handle(const QString& name, const QString& isolatedOrigin, const QString& messageText)
{
    // The origin comes from the engine: the main frame's current address, and
    // the isolated world's own location, which the page cannot change.
    const QByteArray bytes = messageText.toUtf8();
    const auto body = ShellPageMessages::read(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!body) return;
    const bool trusted = ShellAddress::homeOrigin(context_.policy, context_.address())
                         && isolatedOrigin.toStdString() == context_.config.origin();
    if (name == QStringLiteral("movraDesktopIdentity")) {
        if (!context_.root || context_.consent || !trusted || !ShellPageMessages::isIdentityRefresh(*body)) return;
        if (!identityThrottle_.admit(context_.now())) return;
        if (context_.identityNeedsRefresh) context_.identityNeedsRefresh();
    } else if (name == QStringLiteral("movraDesktopConnection")) {
        if (!connectionHelpInstalled_) return;
        if (!ShellPageMessages::acceptsConnectionHelp(*body, true, context_.root, context_.consent, true, trusted,
                                                      ShellAddress::homeDocument(context_.policy, context_.address()))) {
            return;
        }
        if (!connectionThrottle_.admit(context_.now())) return;
        if (context_.connectionHelpOpen) context_.connectionHelpOpen();
    } else if (name == QStringLiteral("movraDesktopDocument")) {
        // A new main-frame document has none of the old one's tracks nor its
        // grant (the engine asks again for every capture). A start load alone
        // does not say this: a refused navigation starts one and keeps the document.
        if (ShellPageMessages::isDocumentStart(*body)) {
            context_.document.documentStarted(isolatedOrigin, context_.address());
            // The document that reported an action can no longer settle it.
            context_.navigation.documentStarted();
        }
    } else if (name == QStringLiteral("movraDesktopSource")) {
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) context_.navigation.sourceReported(*address);
    } else if (name == QStringLiteral("movraDesktopSourceTaken") || name == QStringLiteral("movraDesktopSourceDropped")) {
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) {
            context_.navigation.sourceSettled(*address, name == QStringLiteral("movraDesktopSourceTaken"));
        }
    } else if (name == QStringLiteral("movraDesktopOpen")) {
        if (!trusted) return;
        if (const auto address = ShellPageMessages::sourceAddress(*body)) context_.navigation.windowOpened(*address);
    } else if (name == QStringLiteral("movraDesktopCapture")) {
        // Only changes are reported, so nothing is throttled: a dropped "ended"
        // would keep the question for nothing. Lowering the state needs no
        // trust; only the home origin's main frame may raise it.
        const auto audio = ShellPageMessages::captureState(*body);
        if (audio && (!*audio || trusted)) context_.document.captureReported(*audio);
    } else if (name == QStringLiteral("movraDesktopChrome")) {
        if (!trusted || !context_.placeChrome) return;
        const auto geometry = ShellPageMessages::chromeGeometry(*body);
        if (geometry && context_.placeChrome(*geometry)) geometry_ = *geometry;
    }
}
