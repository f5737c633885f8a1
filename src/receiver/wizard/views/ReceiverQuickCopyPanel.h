#pragma once

// One-click copy of the prompt for a connection task: a heading, a strip with a
// previous arrow, a copy button naming the chosen task and a next arrow, and a
// line of hint or notice under it. The chosen task, the notice, whether copying
// is possible and the copying itself belong to the caller.

#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

class QAbstractButton;
class QLabel;
class ReceiverFittedText;
class ReceiverPlainButton;

class ReceiverQuickCopyPanel final : public QWidget {
    Q_OBJECT
public:
    using CopyPurpose = ReceiverConnectionWizard::CopyPurpose;
    using PurposeChanged = std::function<void(CopyPurpose)>;

    static constexpr const char* defaultHint = "AI 채팅에 붙여넣으세요";

    ReceiverQuickCopyPanel(CopyPurpose purpose, PurposeChanged purposeChanged, std::optional<QString> notice,
                           bool enabled, std::function<void()> copy, const QString& hint = QString::fromUtf8(defaultHint),
                           QWidget* parent = nullptr);

    void setPurpose(CopyPurpose purpose);
    void setNotice(std::optional<QString> notice);
    // Only the copy button follows; the arrows always work.
    void setCopyEnabled(bool enabled);

    CopyPurpose purpose() const { return purpose_; }
    QAbstractButton* previousButton() const;
    QAbstractButton* copyButton() const;
    QAbstractButton* nextButton() const;
    ReceiverFittedText* purposeTitle() const { return title_; }
    QLabel* noteLine() const { return note_; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static constexpr int gap = 6;
    int naturalHeight() const;
    QVBoxLayout* column_ = nullptr;
    void shift(int offset);
    void refresh();

    CopyPurpose purpose_;
    PurposeChanged purposeChanged_;
    std::optional<QString> notice_;
    std::function<void()> copy_;
    QString hint_;
    ReceiverPlainButton* previous_;
    ReceiverPlainButton* copyButton_;
    ReceiverPlainButton* next_;
    ReceiverFittedText* title_;
    QLabel* note_;
};
