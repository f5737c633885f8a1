/*
 * Shows a heading, a strip with a copy button between two arrows, and a one-line note. An arrow
 * click goes through shift, which changes the purpose, redraws by refresh and then reports to the
 * owner; setPurpose and setNotice redraw without reporting. The copying itself is left to the
 * callback given at construction. Height is handled apart from this: sizeHint asks for full gaps,
 * and resizeEvent narrows them when the panel gets less.
 */
#include "receiver/wizard/views/ReceiverQuickCopyPanel.h"

#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/ReceiverSymbol.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

using ReceiverKitText::utf8;

namespace {

constexpr int side = 44;
constexpr double stripRadius = 12;
constexpr double symbolSize = 13;

// Keeps only the pointer to the symbol's name, so the string must outlive the button; the panel
// passes literals.
class ArrowButton final : public ReceiverPlainButton {
public:
    ArrowButton(const char* symbol, QWidget* parent) : ReceiverPlainButton(parent), symbol_(symbol)
    {
        setFixedSize(side, side);
    }

protected:
    void paintContent(QPainter& painter) override
    {
        QRectF box(0, 0, 15, 15);
        box.moveCenter(QRectF(rect()).center());
        ReceiverSymbol::paint(painter, symbol_, box, ReceiverDesign::color("text", this));
    }

private:
    const char* symbol_;
};

// The label's title is a child (so it carries its own identifier); the button draws the copy symbol after it.
class CopyButton final : public ReceiverPlainButton {
public:
    CopyButton(ReceiverFittedText* title, QWidget* parent) : ReceiverPlainButton(parent), title_(title)
    {
        // The title arrives without a parent; from here the button owns it and deletes it.
        title_->setParent(this);
        // The title lies on top of the button, so mouse events must pass through it for the button
        // to handle hover and press over its own label.
        title_->setAttribute(Qt::WA_TransparentForMouseEvents);
        setMinimumHeight(side);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

    // Fixed hints, so the length of the title does not change the width the strip asks for. A
    // longer title has to fit into the width it gets.
    QSize sizeHint() const override { return QSize(160, side); }
    QSize minimumSizeHint() const override { return QSize(side, side); }

protected:
    void resizeEvent(QResizeEvent*) override { placeTitle(); }

    void paintContent(QPainter& painter) override
    {
        // Repeated here because a new title changes the text without resizing the button. Without
        // it the symbol would be drawn at the place computed for the previous title.
        placeTitle();
        QRectF box(symbolLeft_, (height() - symbolSize) / 2, symbolSize, symbolSize);
        ReceiverSymbol::paint(painter, "doc.on.doc", box, ReceiverDesign::color("text", this));
    }

private:
    // Title and symbol sit together in the middle, 7 points apart.
    void placeTitle()
    {
        // At a width of 300 the room is 300 - 16 - 13 - 7 = 264. A title of 120 starts at (300 -
        // 120 - 7 - 13) / 2 = 80 and the symbol at 207, ending at 220 with 80 free on the right
        // too. A title of 400 is held to 264 and starts at 8, which is half of the 16 set aside.
        double room = std::max(0.0, width() - 16.0 - symbolSize - 7);
        double natural = title_->sizeHint().width();
        double titleWidth = std::min(room, natural);
        // Measured at the rounded-up width that the frame also uses, so the height belongs to the
        // width the title really gets.
        int titleHeight = title_->heightForWidth(static_cast<int>(std::ceil(titleWidth)));
        double left = (width() - titleWidth - 7 - symbolSize) / 2;
        QRect frame(static_cast<int>(left), (height() - titleHeight) / 2, static_cast<int>(std::ceil(titleWidth)),
                    titleHeight);
        // This runs during painting, so the geometry is set only when it differs; setting it each
        // time could cause needless further repaints.
        if (title_->geometry() != frame) title_->setGeometry(frame);
        symbolLeft_ = left + titleWidth + 7;
    }

    ReceiverFittedText* title_;
    double symbolLeft_ = 0;
};

class Strip final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = ReceiverDesign::color("control", this);
        // Scales the alpha the colour already has, so a translucent theme colour becomes fainter
        // still instead of being set to a fixed opacity.
        fill.setAlphaF(fill.alphaF() * 0.25f);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), stripRadius, stripRadius);
        painter.fillPath(shape, fill);
    }
};

} // namespace

ReceiverQuickCopyPanel::ReceiverQuickCopyPanel(CopyPurpose purpose, PurposeChanged purposeChanged,
                                               std::optional<QString> notice, bool enabled, std::function<void()> copy,
                                               const QString& hint, QWidget* parent)
    : QWidget(parent), purpose_(purpose), purposeChanged_(std::move(purposeChanged)), notice_(std::move(notice)),
      copy_(std::move(copy)), hint_(hint)
{
    auto* heading = ReceiverKitText::label(QStringLiteral("프롬프트 복사"),
                                           ReceiverDesign::font("small", 13.5, ReceiverDesign::Weight::medium),
                                           {.color = "secondary", .wrap = false}, this);

    auto* strip = new Strip(this);
    previous_ = new ArrowButton("chevron.left", strip);
    previous_->setObjectName(QStringLiteral("movra-copy-previous"));
    previous_->setAccessibleName(QStringLiteral("이전 프롬프트 용도"));
    next_ = new ArrowButton("chevron.right", strip);
    next_->setObjectName(QStringLiteral("movra-copy-next"));
    next_->setAccessibleName(QStringLiteral("다음 프롬프트 용도"));
    // Created without a parent because CopyButton adopts it in its constructor.
    title_ = new ReceiverFittedText(QString(), ReceiverDesign::font("label", 14.5, ReceiverDesign::Weight::medium), 2,
                                    0.9);
    title_->setObjectName(QStringLiteral("movra-copy-purpose"));
    title_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    ReceiverKitText::setColor(title_, "text");
    copyButton_ = new CopyButton(title_, strip);
    copyButton_->setObjectName(QStringLiteral("movra-copy-session-connect"));
    copyButton_->setEnabled(enabled);

    connect(previous_, &QAbstractButton::clicked, this, [this] { shift(-1); });
    connect(next_, &QAbstractButton::clicked, this, [this] { shift(1); });
    connect(copyButton_, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a panel built without a copy callback ignores
        // the click.
        if (copy_) copy_();
    });

    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(previous_);
    row->addWidget(copyButton_, 1);
    row->addWidget(next_);

    note_ = ReceiverKitText::label(QString(), ReceiverDesign::font("caption", 12), {.color = "secondary", .wrap = false},
                                   this);
    note_->setMinimumHeight(18);
    // Ignoring the width keeps a long notice from widening the panel.
    note_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    note_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(gap);
    column->addWidget(heading);
    column->addWidget(strip);
    column->addWidget(note_);
    column_ = column;
    // Must come last, since refresh writes to the title, the copy button and the note.
    refresh();
}

// Sums the parts instead of asking the layout, whose own hint would contain the squeezed spacing.
// The two gaps belong to the three parts and the margins are zero, so a further part or a margin
// has to be counted here as well.
int ReceiverQuickCopyPanel::naturalHeight() const
{
    int natural = 2 * gap;
    for (int i = 0; i < column_->count(); ++i) {
        if (QWidget* part = column_->itemAt(i)->widget()) natural += std::max(part->sizeHint().height(), part->minimumHeight());
    }
    return natural;
}

// With the full gaps, whatever they were squeezed to last: a hint that shrank
// with them would keep the panel squeezed once room came back, and a panel
// that had been short would lay out otherwise than one built at this size.
QSize ReceiverQuickCopyPanel::sizeHint() const { return {QWidget::sizeHint().width(), naturalHeight()}; }

// The two gaps share the shortfall, rounded up: 5 points missing take (5 + 1) / 2 = 3 from each.
// Spare height gives the full gap, and a shortfall beyond both gaps stops at 0.
void ReceiverQuickCopyPanel::resizeEvent(QResizeEvent* event)
{
    // Held under its natural height (the tray's screen has a fixed height), the
    // gaps give way before the controls, whose edges would be cut.
    const int spacing = std::clamp(gap - (naturalHeight() - height() + 1) / 2, 0, gap);
    // Setting the spacing invalidates the layout, so it is skipped when nothing changed.
    if (spacing != column_->spacing()) column_->setSpacing(spacing);
    QWidget::resizeEvent(event);
}

QAbstractButton* ReceiverQuickCopyPanel::previousButton() const { return previous_; }
QAbstractButton* ReceiverQuickCopyPanel::copyButton() const { return copyButton_; }
QAbstractButton* ReceiverQuickCopyPanel::nextButton() const { return next_; }

void ReceiverQuickCopyPanel::setPurpose(CopyPurpose purpose)
{
    // The purposeChanged callback is not called from here, so an owner may hand a reported purpose
    // straight back without starting a loop.
    if (purpose == purpose_) return;
    purpose_ = purpose;
    refresh();
}

void ReceiverQuickCopyPanel::setNotice(std::optional<QString> notice)
{
    // An absent notice brings the hint back in the note.
    if (notice == notice_) return;
    notice_ = std::move(notice);
    refresh();
}

void ReceiverQuickCopyPanel::setCopyEnabled(bool enabled)
{
    copyButton_->setEnabled(enabled);
}

void ReceiverQuickCopyPanel::shift(int offset)
{
    purpose_ = ReceiverConnectionWizard::shifted(purpose_, offset);
    refresh();
    // Called after the new purpose is stored and drawn, so a handler that calls setPurpose with
    // the same value returns at its comparison.
    if (purposeChanged_) purposeChanged_(purpose_);
}

void ReceiverQuickCopyPanel::refresh()
{
    QString title = utf8(ReceiverConnectionWizard::title(purpose_));
    title_->setText(title);
    copyButton_->setAccessibleName(title + QStringLiteral(" 프롬프트 복사"));
    // The title is a child, so the button itself needs a repaint to place it again and move the
    // symbol beside it.
    copyButton_->update();
    // One line; the label is as wide as the panel, whatever the note's length.
    ReceiverKitText::setText(note_, notice_.value_or(hint_));
}
