#pragma once

// A long text shown one page at a time, cut to fit the height it may take, with
// the page navigation under it and, when a back action is given, a button above
// it that returns to the guide. The shown page survives updates that keep the text.

#include "ui-kit/ReceiverTextPagesRules.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class ReceiverAction;
class ReceiverPageNavigation;

class ReceiverPagedText final : public QWidget {
    Q_OBJECT
public:
    using Back = std::function<void()>;

    explicit ReceiverPagedText(const QString& text, Back back = {},
                               double maximumHeight = ReceiverTextPages::defaultMaximumHeight,
                               QWidget* parent = nullptr);

    // A new text opens on its first page.
    void setText(const QString& text);
    // An empty action hides the back button.
    void setBack(Back back);
    // The height the whole view may take, in points.
    void setMaximumTextHeight(double maximumHeight);
    // Hides the navigation under the text when its owner turns the pages with a
    // navigation of its own (setPage); the text then takes the navigation's room.
    void setOwnNavigation(bool shown);

    QString text() const { return text_; }
    const std::vector<QString>& pages() const { return pages_; }
    // The index of the page shown (never beyond the last page).
    int page() const;
    void setPage(int page);

    QLabel* pageText() const { return pageText_; }
    ReceiverAction* backButton() const { return backButton_; }
    ReceiverPageNavigation* navigation() const { return navigation_; }

private:
    void repaginate();
    void showPage();

    QString text_;
    Back back_;
    double maximumHeight_;
    bool ownNavigation_ = true;
    int page_ = 0;
    std::vector<QString> pages_;
    ReceiverAction* backButton_;
    QLabel* pageText_;
    ReceiverPageNavigation* navigation_;
};
