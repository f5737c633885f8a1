/*
 * Splits a text into pages that fit a height and shows one of them in a label. Changes to the
 * text, the height, the presence of a back action or the own navigation lead to repaginate(),
 * which rebuilds the pages and ends in showPage(). A turn of the page calls showPage() alone. The
 * wanted page in page_ is stored apart from the page shown, which is worked out from it and the
 * page count.
 */
#include "ui-kit/ReceiverPagedText.h"

#include "ui-kit/ReceiverAction.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/ReceiverPageNavigation.h"
#include "ui-kit/ReceiverTextPages.h"
#include "ui-kit/KitCardStyle.h"

#include <QLabel>
#include <QVBoxLayout>

ReceiverPagedText::ReceiverPagedText(const QString& text, Back back, double maximumHeight, QWidget* parent)
    : QWidget(parent), text_(text), back_(std::move(back)), maximumHeight_(maximumHeight)
{
    backButton_ = new ReceiverAction(QStringLiteral("안내로 돌아가기"), std::nullopt,
                                     {.primary = false, .quiet = true, .full = false, .compact = true},
                                     [this] {
                                         // Reads the member at each click, so an action replaced
                                         // through setBack() takes effect without rebuilding the
                                         // button.
                                         if (back_) back_();
                                     },
                                     this);
    pageText_ = ReceiverKitText::label(QString(), ReceiverDesign::font("body", 15), {.selectable = true}, this);
    KitBoundsMarker::attach(pageText_, QStringLiteral("movra-reader-text-bounds"));
    // Page 0 of 1 is a placeholder until repaginate() at the end of the constructor supplies the
    // real count.
    navigation_ = new ReceiverPageNavigation(0, 1, [this](int page) {
        page_ = page;
        showPage();
    }, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(backButton_, 0, Qt::AlignLeft);
    column->addWidget(pageText_);
    column->addWidget(navigation_);
    column->addStretch(0);
    backButton_->setVisible(static_cast<bool>(back_));
    repaginate();
}

void ReceiverPagedText::setText(const QString& text)
{
    if (text == text_) return;
    text_ = text;
    // Reset before the split, because repaginate() itself keeps page_ and shows it at once.
    page_ = 0;
    repaginate();
}

void ReceiverPagedText::setBack(Back back)
{
    bool had = static_cast<bool>(back_);
    back_ = std::move(back);
    bool has = static_cast<bool>(back_);
    // Swapping one action for another leaves the button's room unchanged, so the pages are split
    // again only when an action appears or goes away.
    if (had == has) return;
    backButton_->setVisible(has);
    repaginate();
}

void ReceiverPagedText::setMaximumTextHeight(double maximumHeight)
{
    if (maximumHeight == maximumHeight_) return;
    maximumHeight_ = maximumHeight;
    repaginate();
}

void ReceiverPagedText::setOwnNavigation(bool shown)
{
    if (shown == ownNavigation_) return;
    ownNavigation_ = shown;
    navigation_->setVisible(shown);
    repaginate();
}

int ReceiverPagedText::page() const
{
    return ReceiverPageNavigationRules::shownPage(page_, static_cast<int>(pages_.size()));
}

void ReceiverPagedText::setPage(int page)
{
    // Limited against the current pages, so a later split into more pages does not bring back a
    // larger request.
    page_ = ReceiverPageNavigationRules::clamped(page, static_cast<int>(pages_.size()));
    showPage();
}

// The pages depend only on the text, the height and whether the back button
// takes room; the token table is fixed for the process.
void ReceiverPagedText::repaginate()
{
    double height = ReceiverTextPages::measuringHeight(maximumHeight_, static_cast<bool>(back_), ownNavigation_);
    // The split uses a fixed measuring width, not the widget's own, so resizing the widget does
    // not change the pages.
    pages_ = ReceiverTextPages::split(text_, ReceiverTextPages::measuringWidth, height);
    showPage();
}

// page_ is left untouched when a new split has fewer pages; the shown index is derived from it
// each time, so the earlier page can return once there are enough pages again.
void ReceiverPagedText::showPage()
{
    int count = static_cast<int>(pages_.size());
    int shown = ReceiverPageNavigationRules::shownPage(page_, count);
    // With no pages there is nothing to index, so the label is emptied instead.
    ReceiverKitText::setText(pageText_, pages_.empty() ? QString() : pages_[static_cast<std::size_t>(shown)]);
    navigation_->setCount(count);
    navigation_->setPage(page_);
}
