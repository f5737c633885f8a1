/*
 * A settings row with a two-choice picker and a note below it. The constructor only builds the
 * widgets; `refresh` fills them from the store. A choice runs through `changeInterval`, which
 * writes it and then calls `refresh`, so the picker ends on what the store holds and not on what
 * was clicked.
 */
#include "desktop/supervision/views/ReceiverInboxCheckSetting.h"

#include "common/ShownTexts.h"

#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

constexpr const char* title = "수신함 정기 확인";
// Only the pointer is kept, so the text must end in a null byte: `QString::fromUtf8` finds the
// length from it.
constexpr const char* shownNote = ShownTexts::text("settings.inboxCheck.note").data();
constexpr const char* unreadableNote = "저장된 확인 주기를 읽을 수 없습니다. 확인 주기를 다시 선택해 주세요.";
constexpr const char* saveFailedNote = "확인 주기를 저장하지 못했습니다.";

QFont pixelFont(int pixels, QFont::Weight weight)
{
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

} // namespace

ReceiverInboxCheckSetting::ReceiverInboxCheckSetting(ReceiverConsentStore store, QWidget* parent)
    : QWidget(parent), store_(std::move(store))
{
    auto* titleLabel = new QLabel(QString::fromUtf8(title), this);
    titleLabel->setFont(pixelFont(15, QFont::DemiBold));

    picker_ = new QComboBox(this);
    // The item order must match the indexes of `Preference::selection` and
    // `Preference::minutesAt`, since only the index passes between them and the picker.
    picker_->addItem(QStringLiteral("30분마다"));
    picker_->addItem(QStringLiteral("1시간마다"));
    picker_->setAccessibleName(titleLabel->text());
    picker_->setObjectName(QStringLiteral("movra-inbox-check-interval"));
    // `activated` comes only from the person's choice, never from `refresh`.
    connect(picker_, &QComboBox::activated, this, [this](int) { changeInterval(); });

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(titleLabel);
    row->addWidget(picker_);
    row->addStretch(1);

    note_ = new QLabel(this);
    note_->setWordWrap(true);
    note_->setFont(pixelFont(12, QFont::Normal));
    note_->setForegroundRole(QPalette::PlaceholderText);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addLayout(row);
    column->addWidget(note_);
}

void ReceiverInboxCheckSetting::refresh()
{
    const auto selection = Preference::selection(store_.read(Preference::file));
    {
        const QSignalBlocker quiet(picker_);
        // Index -1 leaves nothing selected, so an unreadable setting does not pass for either
        // interval.
        picker_->setCurrentIndex(selection.value_or(-1));
    }
    note_->setText(QString::fromUtf8(selection ? shownNote : unreadableNote));
}

void ReceiverInboxCheckSetting::changeInterval()
{
    const auto minutes = Preference::minutesAt(picker_->currentIndex());
    if (!minutes) return;
    const auto encoded = Preference::encode(*minutes);
    const bool saved = encoded && store_.write(Preference::file, *encoded);
    // The order matters: `refresh` sets the note itself, so the failure text has to come after it.
    refresh();
    if (!saved) note_->setText(QString::fromUtf8(saveFailedNote));
}
