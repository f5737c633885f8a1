#pragma once

// The row under paged contents: previous and next buttons around a "n / m"
// counter. The page index belongs to the caller; the row reports each move.

#include <QWidget>

#include <functional>

class QLabel;
class ReceiverAction;

class ReceiverPageNavigation final : public QWidget {
    Q_OBJECT
public:
    using PageChanged = std::function<void(int page)>;

    ReceiverPageNavigation(int page, int count, PageChanged pageChanged, QWidget* parent = nullptr);

    void setPage(int page);
    void setCount(int count);
    int page() const { return page_; }
    int count() const { return count_; }

    ReceiverAction* previousButton() const { return previous_; }
    ReceiverAction* nextButton() const { return next_; }
    QLabel* counter() const { return counter_; }

private:
    void move(int page);
    void refresh();

    int page_;
    int count_;
    PageChanged pageChanged_;
    ReceiverAction* previous_;
    ReceiverAction* next_;
    QLabel* counter_;
};
