/*
 * Shows the desktop and receiver versions, read on a worker thread so that the window stays
 * responsive. present() starts a read, and its result returns to the window's thread as a queued
 * call, which fills the labels and fits the height. `reading_` and `readAgain_` are touched only
 * on the window's thread and need no lock.
 */
#include "receiver/core/views/ReceiverVersionInfoWindow.h"

#include "ui-kit/KitWindowFront.h"

#include <QLabel>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace {

constexpr int contentWidth = 380;
constexpr int margin = 24;
// The content width less both margins: 380 - 2 * 24 = 332.
constexpr int lineWidth = 332;

QString line(std::string_view prefix, const std::string& version)
{
    // The size is passed along because a string_view need not end in a null.
    return QString::fromUtf8(prefix.data(), static_cast<qsizetype>(prefix.size())) + QString::fromStdString(version);
}

} // namespace

ReceiverVersionInfoWindow::ReceiverVersionInfoWindow(Reader read)
    : QWidget(nullptr, Qt::Window)
    , read_(std::move(read))
{
    setWindowTitle("모브라 버전 정보");
    setObjectName("movra-version-window");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    auto* header = new QLabel("버전 정보", this);
    QFont font = header->font();
    font.setPointSize(17);
    font.setWeight(QFont::DemiBold);
    header->setFont(font);
    layout->addWidget(header);
    desktop_ = new QLabel(this);
    desktop_->setObjectName("movra-desktop-version");
    receiver_ = new QLabel(this);
    receiver_->setObjectName("movra-receiver-version");
    for (QLabel* label : {desktop_, receiver_}) {
        label->setWordWrap(true);
        label->setFixedWidth(lineWidth);
        layout->addWidget(label);
    }
    // Fills the labels before the first read has answered.
    showVersions(ReceiverProductVersions::unavailable());
    resize(contentWidth, 160);
}

ReceiverVersionInfoWindow::~ReceiverVersionInfoWindow()
{
    // The thread uses `read_` and this object, so it must end first; closing down can wait for a
    // read under way.
    if (worker_.joinable()) worker_.join();
}

void ReceiverVersionInfoWindow::present()
{
    // Several calls during one read lead to just one more read.
    if (reading_) readAgain_ = true;
    else startRead();
    KitWindowFront::bringToFront(*this);
}

void ReceiverVersionInfoWindow::startRead()
{
    // Assigning to a thread that is still joinable would end the program. The earlier one has
    // already queued its result, so the wait is short.
    if (worker_.joinable()) worker_.join();
    reading_ = true;
    worker_ = std::thread([this] {
        const ReceiverProductVersions versions = read_();
        QMetaObject::invokeMethod(
            this,
            [this, versions] {
                reading_ = false;
                // A result overtaken by a newer present() is dropped unshown, and `versionsShown`
                // waits for the next read.
                if (std::exchange(readAgain_, false)) {
                    startRead();
                    return;
                }
                showVersions(versions);
                emit versionsShown();
            },
            Qt::QueuedConnection);
    });
}

void ReceiverVersionInfoWindow::showVersions(const ReceiverProductVersions& versions)
{
    desktop_->setText(line("데스크톱 ", versions.desktop));
    receiver_->setText(line("리시버 ", versions.receiver));
    // Lays out the new texts first, so that the hint below counts lines that wrapped.
    layout()->activate();
    const int stack = layout()->sizeHint().height() - 2 * margin;
    resize(contentWidth, static_cast<int>(std::ceil(stack)) + 2 * margin);
}
