// Renders the wizard panel of every step, as the wizard's own builders make it,
// and the kit's paged text and quick-copy panel to PNG files for review:
//   ReceiverWizardGallery <output directory> [token bundle directory]
// Each panel is drawn on a tall screen (natural layout), on a short one, where
// the body turns into pages, and on the shortest screen the layout allows (its
// body at the smallest height), there with its actions shown.

#include "receiver/wizard/views/WizardStepRecords.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverPagedText.h"
#include "receiver/wizard/views/ReceiverQuickCopyPanel.h"
#include "receiver/wizard/views/ReceiverWizardPanel.h"
#include "receiver/wizard/ReceiverWizardPanelLayout.h"
#include "ui-kit/KitCardWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPainter>
#include <QPixmap>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ReceiverConnectionWizard;

// Where every widget of the window is and whether it shows.
std::vector<int> arrangement(QWidget* window)
{
    std::vector<int> values;
    const auto add = [&values](const QWidget* widget) {
        const QRect box = widget->geometry();
        values.insert(values.end(), {box.x(), box.y(), box.width(), box.height(), widget->isVisible() ? 1 : 0});
    };
    add(window);
    for (const QWidget* child : window->findChildren<QWidget*>()) add(child);
    return values;
}

// The window's deferred work (layout requests, zero-time timers that measure
// and fit it) runs in rounds of the event loop; it has settled once a few
// rounds in a row move nothing.
void settle(QWidget* window)
{
    constexpr int quietRounds = 3;
    auto last = arrangement(window);
    for (int round = 0, quiet = 0; quiet < quietRounds && round < 1000; ++round) {
        QApplication::sendPostedEvents();
        QApplication::processEvents(QEventLoop::AllEvents);
        auto now = arrangement(window);
        quiet = now == last ? quiet + 1 : 0;
        last = std::move(now);
    }
    window->repaint();
}

bool save(QWidget* window, const std::filesystem::path& file)
{
    QPixmap image(window->size());
    image.fill(QColor(58, 62, 70));
    QPainter painter(&image);
    window->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    painter.end();
    bool saved = image.save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "could not write", file.c_str());
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::filesystem::path output = argc > 1 ? argv[1] : ".";
    std::filesystem::path bundle = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::path(MOVRA_GALLERY_BUNDLE);
    ReceiverDesign::useBundle(bundle);
    std::filesystem::create_directories(output);
    bool ok = true;

    for (const auto& record : WizardStepRecords::all()) {
        for (std::string_view screen : {"tall", "short", "shortest"}) {
            auto height = std::make_shared<double>(screen == "tall" ? 1200 : 460);
            auto* panel = new ReceiverWizardPanel(record.panel, false, [](const Action&) {}, nullptr,
                                                  [height] { return std::optional<double>(*height); });
            KitCardWindow window(panel, QSize(560, 400), [height] {
                return std::optional<QSize>(QSize(1440, static_cast<int>(*height)));
            });
            window.show();
            settle(&window);
            if (screen == "shortest") {
                *height = panel->viewState().chromeHeight + ReceiverWizardPanelLayout::minimumBodyLimit +
                          ReceiverWizardPanelLayout::screenMargin;
                panel->relayout();
                settle(&window);
                // The step's controls, where the paged layout keeps them behind a switch.
                auto* actions = panel->findChild<QAbstractButton*>(QStringLiteral("movra-wizard-fallback-actions"));
                if (actions && actions->isVisibleTo(&window)) {
                    actions->click();
                    settle(&window);
                }
            }
            ok = save(&window, output / (record.name + "-" + std::string(screen) + ".png")) && ok;
        }
    }

    // The quick-copy panel and a paged text on a card of their own.
    {
        QWidget card;
        card.setPalette(KitCardAppearance::darkPalette());
        card.resize(380, 140);
        auto* quick = new ReceiverQuickCopyPanel(CopyPurpose::mcp, {}, std::nullopt, true, [] {}, QString::fromUtf8(ReceiverQuickCopyPanel::defaultHint), &card);
        quick->setGeometry(16, 16, 348, quick->sizeHint().height());
        card.show();
        settle(&card);
        ok = save(&card, output / "quick-copy.png") && ok;

        QWidget pageCard;
        pageCard.setPalette(KitCardAppearance::darkPalette());
        // The reading guide of the troubleshooting screen, the longest guide the wizard has.
        std::string text = ReceiverWizardPanelLayout::guideDocument(WizardStepRecords::all().back().panel);
        auto* paged = new ReceiverPagedText(QString::fromStdString(text), [] {}, 300, &pageCard);
        pageCard.resize(540, 332);
        paged->setGeometry(16, 16, 508, 300);
        pageCard.show();
        settle(&pageCard);
        ok = save(&pageCard, output / "paged-text.png") && ok;
    }
    return ok ? 0 : 1;
}

// fontconfig keeps caches for the life of the process that it never frees;
// the leak checker of the sanitizer build must not count them.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
