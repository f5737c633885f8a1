#pragma once

// The scripts the web-app window puts into its pages. The page-facing part
// (window.webkit.messageHandlers) lives in the page's own world and only
// forwards JSON text; everything that talks to the app lives in an isolated
// world the page cannot reach.

#include <QString>

namespace ShellScripts {

// Main world, document creation, main frame only.
QString pageContract();
// Isolated world, document creation, main frame only: the channel to the app.
QString isolatedBridge();
// Isolated world, document ready, main frame only; runs only on `homeOrigin`.
QString chrome(const QString& homeOrigin);
// An in-page call in the isolated world: runs `body` as an async function of
// `args` (a JSON object text) and answers `id` through the bridge. The body
// reads an answer with `readText(response, limit)`, which stops at the limit.
QString call(const QString& id, const QString& argumentsJson, const QString& body);
// The bodies of the calls.
QString accountCheckBody();
QString bootstrapRequestBody();
// Ends the microphone tracks the page contract follows (any world: the
// request travels as a DOM event).
QString stopCapture();
// Sets the full-screen marker and, when it changed, fires one "resize".
QString fullscreenMarker(bool active);

} // namespace ShellScripts
