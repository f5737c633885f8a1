/*
 * Lays out the two page buttons around the counter and keeps them in step with the page and count.
 * A click goes through move(), which stores the page, refreshes the row and reports it to the
 * owner. setPage() and setCount() refresh without reporting, so an owner can push its state back
 * without causing a loop.
 */
#include "ui-kit/ReceiverPageNavigation.h"

#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/ReceiverTextPagesRules.h"

#include <QHBoxLayout>
#include <QLabel>

namespace {

constexpr ReceiverAction::Options quietCompact{.primary = false, .quiet = true, .full = false, .compact = true};

} // namespace

ReceiverPageNavigation::ReceiverPageNavigation(int page, int count, PageChanged pageChanged, QWidget* parent)
    : QWidget(parent), page_(page), count_(count), pageChanged_(std::move(pageChanged))
{
    // The handlers read page_ and count_ when clicked, so they follow later setPage() and
    // setCount() calls.
    previous_ = new ReceiverAction(QStringLiteral("이전 페이지"), std::nullopt, quietCompact,
                                   [this] { move(ReceiverPageNavigationRules::previous(page_)); }, this);
    previous_->setObjectName(QStringLiteral("movra-page-previous"));
    next_ = new ReceiverAction(QStringLiteral("다음 페이지"), std::nullopt, quietCompact,
                               [this] { move(ReceiverPageNavigationRules::next(page_, count_)); }, this);
    next_->setObjectName(QStringLiteral("movra-page-next"));
    counter_ = ReceiverKitText::label(QString(), ReceiverDesign::font("caption", 12), {.wrap = false}, this);
    counter_->setObjectName(QStringLiteral("movra-page-counter"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(previous_);
    row->addSpacing(4);
    row->addStretch(1);
    row->addWidget(counter_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addSpacing(4);
    row->addWidget(next_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Needs both buttons and the counter, so it runs after they are made.
    refresh();
}

void ReceiverPageNavigation::setPage(int page)
{
    if (page == page_) return;
    page_ = page;
    refresh();
}

void ReceiverPageNavigation::setCount(int count)
{
    if (count == count_) return;
    count_ = count;
    refresh();
}

void ReceiverPageNavigation::move(int page)
{
    // A target equal to the current page is neither redrawn nor reported.
    if (page == page_) return;
    page_ = page;
    refresh();
    // Reported last, so an owner that calls setPage() with the same page from inside the callback
    // returns at once. An empty callback is allowed.
    if (pageChanged_) pageChanged_(page_);
}

void ReceiverPageNavigation::refresh()
{
    previous_->setEnabled(ReceiverPageNavigationRules::previousEnabled(page_));
    next_->setEnabled(ReceiverPageNavigationRules::nextEnabled(page_, count_));
    ReceiverKitText::setText(counter_, QString::fromStdString(ReceiverPageNavigationRules::counter(page_, count_)));
    // The spoken label is built separately from the visible counter, and both are renewed
    // together.
    counter_->setAccessibleName(QString::fromStdString(ReceiverPageNavigationRules::accessibleLabel(page_, count_)));
}
