#include "desktop/shell/views/ShellDocument.h"

#include <QTimer>

#include <algorithm>

namespace {

int defaultPort(const QUrl& url)
{
    if (url.scheme() == QStringLiteral("https")) return 443;
    if (url.scheme() == QStringLiteral("http")) return 80;
    return -1;
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return !a.isEmpty() && a.scheme() == b.scheme() && a.host() == b.host()
           && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

} // namespace

ShellDocument::ShellDocument(Context context) : context_(std::move(context))
{
    deadline_ = new QTimer(&context_.owner);
    deadline_->setObjectName(QStringLiteral("movra-load-deadline"));
    deadline_->setSingleShot(true);
    QObject::connect(deadline_, &QTimer::timeout, &context_.owner, [this] { timedOut(); });
}

void ShellDocument::loadRequested(const QUrl& url, const QUrl& current)
{
    // The engine waits for a server that never answers as long as the
    // connection stays open; the load gets a deadline of its own. A jump to a
    // fragment of the current document asks no server and reports no load.
    const bool sameDocument = url.hasFragment() && !current.isEmpty()
                              && url.adjusted(QUrl::RemoveFragment) == current.adjusted(QUrl::RemoveFragment);
    if (sameDocument) deadline_->stop();
    else deadline_->start(std::max(context_.loadTimeoutMs, 1));
}

void ShellDocument::loadEnded() { deadline_->stop(); }

void ShellDocument::documentStarted(const QString& origin, const QUrl& current)
{
    // A document of the page's origin arrived: the load is past waiting for
    // the server. Another document's word (one already replaced, or an empty
    // one of no origin) may arrive after the load began and says nothing of
    // it: taken for it, the load would wait for a server that never answers.
    if (sameOrigin(QUrl(origin), current)) deadline_->stop();
    captureGranted_ = false;
    captureReported_ = false;
}

bool ShellDocument::loadPending() const { return deadline_->isActive(); }

void ShellDocument::timedOut()
{
    // Stopping reports the load as aborted, which says nothing by itself.
    if (context_.stopLoad) context_.stopLoad();
    if (context_.loadTimedOut) context_.loadTimedOut();
}

void ShellDocument::processEnded()
{
    captureGranted_ = false;
    captureReported_ = false;
}

void ShellDocument::endCapture()
{
    // The root window only hides when it closes, and its page would go on
    // recording: end the tracks the page holds.
    if ((captureGranted_ || captureReported_) && context_.stopCapture) context_.stopCapture();
    captureGranted_ = false;
    captureReported_ = false;
}
