// Stand-ins until the tray panel, the status symbol, the notifications and the
// connected-chats panel are hosted here: a plain panel with the two hosts'
// states and the two controls a person needs (the wizard and the quit), a
// drawn dot for the icon, and the list's title.

#include "receiver/core/ReceiverAppSeams.h"

#include "receiver/core/ReceiverModel.h"

#include <QDateTime>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace ReceiverAppSeams {

namespace {

// Only the width is fixed; the word-wrapped rows make the panel taller as their text grows.
constexpr int panelWidth = 360;

// The length is passed along with the title's data, so the conversion does not depend on a
// terminating NUL.
QString rowText(const ReceiverHostPresentation::Row& row)
{
    const auto title = ReceiverConnectionWizard::title(row.host);
    return QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())) + "  ·  "
        + QString::fromStdString(row.detail);
}

// Polls the model once a second instead of listening for its changes, so a change can take up to a
// second to show. It holds the model by reference, so the model must outlive the panel.
class TemporaryPanel final : public QWidget {
public:
    TemporaryPanel(ReceiverModel& model, QWidget* parent) : QWidget(parent), model_(model)
    {
        setObjectName("movra-tray-panel");
        setFixedWidth(panelWidth);
        // As a child of another window, a plain widget paints its palette's background only with
        // this set; without it the white text could land on the parent's colour.
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QColor(0x1c, 0x1c, 0x1e));
        palette.setColor(QPalette::WindowText, Qt::white);
        setPalette(palette);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(10);
        auto* title = new QLabel("모브라", this);
        QFont font = title->font();
        font.setPointSize(15);
        font.setBold(true);
        title->setFont(font);
        layout->addWidget(title);
        // Walks the addresses of the three fields, so each pass creates one label and stores it in
        // its field. refresh() uses these pointers unchecked, so they and quit_ must be set before
        // it first runs.
        for (QLabel** row : {&codex_, &claude_, &note_}) {
            *row = new QLabel(this);
            (*row)->setWordWrap(true);
            layout->addWidget(*row);
        }
        auto* wizard = new QPushButton("연결 마법사 열기", this);
        wizard->setObjectName("movra-tray-open-wizard");
        connect(wizard, &QPushButton::clicked, this, [this] { model_.openWizard(false); });
        layout->addWidget(wizard);
        quit_ = new QPushButton(this);
        quit_->setObjectName("movra-tray-quit");
        connect(quit_, &QPushButton::clicked, this, [this] { model_.quitCompletely(); });
        layout->addWidget(quit_);
        auto* tick = new QTimer(this);
        connect(tick, &QTimer::timeout, this, &TemporaryPanel::refresh);
        tick->start(1000);
        // Fills in the texts at once; otherwise the rows and the quit button would stay blank
        // until the first tick.
        refresh();
    }

private:
    void refresh()
    {
        const auto snapshot = model_.displaySnapshot(QDateTime::currentMSecsSinceEpoch());
        codex_->setText(rowText(snapshot.codex));
        claude_->setText(rowText(snapshot.claude));
        // An error takes the place of the login line for as long as the model reports one.
        note_->setText(QString::fromStdString(model_.errorMessage().value_or(snapshot.login)));
        const bool stopping = model_.quittingMain() || model_.stoppingReceiver();
        quit_->setText(stopping ? "모브라 종료 중…" : "모브라 종료");
        // Once a stop is under way the button is disabled at the next refresh, so a further click
        // cannot ask for the quit again.
        quit_->setEnabled(!model_.isPreview() && !model_.busy() && !stopping);
    }

    ReceiverModel& model_;
    QLabel* codex_ = nullptr;
    QLabel* claude_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* quit_ = nullptr;
};

} // namespace

// With a parent, Qt deletes the panel along with it; with a null parent, the caller must delete
// it.
QWidget* trayPanel(ReceiverModel& model, QWidget* parent) { return new TemporaryPanel(model, parent); }

QIcon trayIcon(ReceiverModel&)
{
    QPixmap image(64, 64);
    // A new pixmap's contents are undefined, so the area around the dot has to be cleared first.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x4c, 0x8d, 0xff));
    // An 8-pixel margin on each side of 64 leaves a circle 48 pixels across.
    painter.drawEllipse(QRectF(8, 8, 48, 48));
    // Painting ends before the icon takes the pixmap, so no painter is still active on the shared
    // image.
    painter.end();
    return QIcon(image);
}

// Reads the title once and keeps no hold on the session, so a later change of title does not reach
// the label. The session must not be null.
QWidget* connectionListPanel(ReceiverModel&, std::shared_ptr<ReceiverConnectionListSession> session, QWidget* parent)
{
    auto* label = new QLabel(QString::fromStdString(session->title()), parent);
    label->setObjectName("movra-connection-list");
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Notifications are not hosted yet; the page asks for nothing meanwhile.
void prepareNotifications(ReceiverModel&) {}
void requestNotificationBanner(ReceiverModel&) {}

} // namespace ReceiverAppSeams
