// Renders the wizard panel of every step, and the kit's paged text and quick-copy
// panel, from hand-made records to PNG files for review:
//   ReceiverWizardGallery <output directory> [token bundle directory]
// Each panel is drawn twice: on a tall screen (natural layout) and on a short
// one, where the body turns into pages.

#include "receiver/ui-kit/ReceiverAction.h"
#include "receiver/ui-kit/ReceiverDesign.h"
#include "receiver/ui-kit/ReceiverPageNavigation.h"
#include "receiver/ui-kit/ReceiverPagedText.h"
#include "receiver/ui-kit/ReceiverQuickCopyPanel.h"
#include "receiver/ui-kit/ReceiverWizardPanel.h"
#include "receiver/ui-kit/ReceiverWizardStyle.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace ReceiverConnectionWizard;
using Connection = ChatConnections::Connection;
using Responsibility = ChatConnections::Responsibility;

// The name becomes the first part of the picture's file name. Its leading number keeps the files
// in step order.
struct Fixture {
    std::string name;
    Panel panel;
};

// The designated initializers must follow the order in which Panel declares its members. Members
// not named keep their defaults, and each fixture sets what its step needs.
Panel base(Step step, std::string title, std::string explanation)
{
    Panel panel{.step = step, .title = std::move(title), .explanation = std::move(explanation), .status = ""};
    return panel;
}

// The fully described chat: account name, title and two responsibilities that differ in their last
// flag, so both looks appear in one picture.
Connection designChat()
{
    Connection chat{.id = 11, .host = Host::claude, .accountName = "민지 디자인봇", .title = "디자인 검토 채팅", .receiving = true};
    chat.responsibilities = {
        Responsibility{"디자인", "시안 검토", "새 화면 시안을 받아 접근성과 일관성을 검토하고 고칠 점을 정리합니다.", true},
        Responsibility{"공지", "배포 알림", "배포가 끝나면 변경 사항을 요약해 공지 채널에 올립니다.", false}};
    return chat;
}

// The bare counterpart to designChat(): no account name, title or responsibilities, and not
// receiving, which shows how the panel copes with missing texts.
Connection codexChat()
{
    Connection chat{.id = 12, .host = Host::codex, .accountName = std::nullopt, .title = std::nullopt, .receiving = false};
    return chat;
}

// The order is fixed, since main() takes the verify step by its index. Each call builds new
// panels, so a caller may keep or change its copy.
std::vector<Fixture> fixtures()
{
    std::vector<Fixture> result;

    Panel mac = base(Step::mac, "이 Mac을 모브라에 연결하세요", "모브라 데스크톱 앱에서 로그인하면 이 Mac이 수신 준비를 마칩니다.");
    mac.status = "데스크톱 앱의 로그인을 기다리는 중입니다.";
    mac.busy = true;
    mac.actions = {Control{Action::openMac(), "데스크톱 앱 열기"}, Control{Action::cancelMac(), "연결 취소"}};
    result.push_back({"1-mac", mac});

    Panel ai = base(Step::ai, "연결할 AI를 고르세요", "이 Mac에 설치된 AI 중 모브라 메시지를 받을 AI를 고르세요.");
    ai.choices = {Control{Action::codex(), "Codex", true, "Codex 앱 · 준비됨", true},
                  Control{Action::claude(), "Claude Code", true, "Claude Code CLI · 플러그인 준비 필요", false}};
    ai.primary = Control{Action::next(), "다음", true};
    ai.quickHelp = true;
    result.push_back({"2-ai", ai});

    Panel plugin = base(Step::plugin, "Claude 연결을 준비하세요", "Claude Code에 모브라 플러그인을 설치하고 다시 불러옵니다.");
    plugin.flow = flowSteps(true);
    plugin.command = Command{"/reload-plugins", Action::copyReload()};
    plugin.summaryRows = {{"플러그인", "설치됨 · 1.4.2"}, {"마켓플레이스", "movra-official"}};
    plugin.actions = {Control{Action::recheckClaude(), "다시 확인"}, Control{Action::installOfficialCLI(), "공식 CLI 설치"}};
    plugin.primary = Control{Action::next(), "다음", false};
    result.push_back({"3-plugin", plugin});

    Panel mcp = base(Step::mcp, "Codex에서 모브라를 연결하세요",
                     "안내문구를 복사해 현재 Codex 채팅에 붙여넣으세요. 처음 연결한다면 설정과 로그인을 안내하고, 이미 연결돼 있다면 "
                     "실제 연결과 계정을 확인합니다.");
    mcp.notice = "채팅창에 붙여넣고 다음을 눌러주세요.";
    // These choices have no detail text, unlike those of the AI step, so both forms of a choice
    // are drawn.
    mcp.choices = {Control{Action::mcpMissing(), "처음 연결", true, std::nullopt, true},
                   Control{Action::mcpExisting(), "이미 연결됨", true, std::nullopt, false}};
    mcp.primary = Control{Action::next(), "다음"};
    mcp.recopy = Control{Action::copyMCPPrompt(), "문구 복사"};
    result.push_back({"4-mcp", mcp});

    Panel chat = base(Step::chat, "현재 채팅과 채널을 연결하세요",
                      "이 문구를 연결할 현재 Codex 채팅에 붙여 넣으세요. 기존 다른 채팅·채널과 꺼둔 설정은 유지합니다.");
    // The second text is long on purpose: it has to wrap beside the label column, whose width is
    // set just below.
    chat.summaryRows = {{"AI", "Codex"}, {"요약", "처음 정한 제목·세션 키·수신 주소는 유지하고, 구체적인 업무 설명을 500자 이내로 작성합니다."}};
    chat.summaryLabelWidth = 70;
    chat.primary = Control{Action::copyPrompt(), "문구 복사"};
    result.push_back({"5-chat", chat});

    Panel verify = base(Step::verify, "실제 준비를 확인하세요", "연결한 채팅이 모브라 메시지를 받을 수 있는지 확인합니다.");
    verify.status = "채팅 두 개가 연결되어 있습니다.";
    verify.connectionStatus = "2개 채팅 연결됨";
    // Two chats are needed for the later shot of the second chat page. The described one comes
    // first and the bare one second.
    verify.connections = {designChat(), codexChat()};
    verify.selectedInvocation = designChat().invocation(designChat().responsibilities[0]);
    verify.actions = {Control{Action::hostConnections(Host::codex), "Codex 채팅"},
                      Control{Action::hostConnections(Host::claude), "Claude 채팅"},
                      Control{Action::copyPrompt(), "문구 복사"}, Control{Action::check(), "다시 확인"},
                      Control{Action::anotherChat(), "다른 채팅 연결"}, Control{Action::shareHelp(), "호출 방법 공유", false}};
    verify.primary = Control{Action::finish(), "완료"};
    verify.quickHelp = true;
    result.push_back({"6-verify", verify});

    // Copied once verify is complete, so it keeps that step's buttons, quick help and selected
    // invocation. The chats and their status are then cleared to leave the trouble text in their
    // place.
    Panel trouble = verify;
    trouble.troubleshooting = true;
    trouble.connections.clear();
    trouble.connectionStatus.reset();
    trouble.title = "연결을 다시 확인하세요";
    trouble.status = "";
    trouble.explanation = "채팅이 응답하지 않습니다. 채팅을 다시 열고 문구를 다시 붙여넣은 뒤 확인을 눌러주세요.";
    result.push_back({"7-troubleshooting", trouble});
    return result;
}

void settle(QWidget* window)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 400) QApplication::processEvents(QEventLoop::AllEvents, 20);
    window->repaint();
}

bool save(QWidget* window, const std::filesystem::path& file)
{
    QPixmap image(window->size());
    // Only the children are rendered below, without the window's own background, so this grey
    // shows wherever they paint nothing.
    image.fill(QColor(58, 62, 70));
    QPainter painter(&image);
    window->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    // The painter has to let go of the pixmap before it is saved.
    painter.end();
    bool saved = image.save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "could not write", file.c_str());
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    // Must run before QApplication is created, which picks the platform then. A value already set
    // is respected, so the panels can also be drawn on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::filesystem::path output = argc > 1 ? argv[1] : ".";
    std::filesystem::path bundle = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::path(MOVRA_GALLERY_BUNDLE);
    // The design values have to be loaded before the first panel is built.
    ReceiverDesign::useBundle(bundle);
    std::filesystem::create_directories(output);
    bool ok = true;

    struct Screen {
        const char* name;
        int height;
    };
    // Each of the seven fixtures is drawn at both heights, giving 14 pictures such as
    // 1-mac-tall.png and 1-mac-short.png.
    for (const Screen& screen : {Screen{"tall", 1200}, Screen{"short", 460}}) {
        for (const auto& fixture : fixtures()) {
            // The panel and its window are both told the height of the pretend screen, so the
            // result does not depend on the real one. The lambdas hold their own copy of it.
            auto* panel = new ReceiverWizardPanel(fixture.panel, false, [](const Action&) {}, nullptr,
                                                  [screen] { return std::optional<double>(screen.height); });
            ReceiverWizardWindow window(panel, QSize(560, 400), [screen] { return std::optional<QSize>(QSize(1440, screen.height)); });
            window.show();
            settle(&window);
            // save() stands before ok, so one failed picture does not keep the remaining ones from
            // being written.
            ok = save(&window, output / (fixture.name + "-" + screen.name + ".png")) && ok;
        }
    }

    // The verify step on a short screen with its reading guide open, and the second chat page.
    {
        // Index 5 is the sixth fixture, 6-verify. Inserting a fixture before it would change what
        // is drawn here.
        auto verify = fixtures()[5].panel;
        auto* panel = new ReceiverWizardPanel(verify, false, [](const Action&) {}, nullptr, [] { return std::optional<double>(460); });
        ReceiverWizardWindow window(panel, QSize(560, 400), [] { return std::optional<QSize>(QSize(1440, 460)); });
        window.show();
        settle(&window);
        panel->connectionNavigation()->nextButton()->click();
        settle(&window);
        ok = save(&window, output / "6-verify-short-page2.png") && ok;
        // The page is not turned back, so the guide is opened from the second chat page. If no
        // such button exists, the picture is still taken, just without a guide.
        if (auto* read = panel->findChild<QAbstractButton*>(QStringLiteral("movra-wizard-read-guide"))) read->click();
        settle(&window);
        ok = save(&window, output / "6-verify-short-reading-guide.png") && ok;
    }

    // The quick-copy panel and a paged text on a card of their own.
    {
        QWidget card;
        card.setPalette(ReceiverWizardAppearance::darkPalette());
        card.resize(380, 140);
        auto* quick = new ReceiverQuickCopyPanel(CopyPurpose::mcp, {}, std::nullopt, true, [] {}, QString::fromUtf8(ReceiverQuickCopyPanel::defaultHint), &card);
        // The card has no layout, so the place is set by hand: 380 - 2 x 16 = 348 wide, and as
        // high as the panel asks for.
        quick->setGeometry(16, 16, 348, quick->sizeHint().height());
        card.show();
        settle(&card);
        ok = save(&card, output / "quick-copy.png") && ok;

        QWidget pageCard;
        pageCard.setPalette(ReceiverWizardAppearance::darkPalette());
        std::string text;
        // Twelve numbered sentences give the text enough length to be split, and the numbers show
        // where one page ends and the next begins.
        for (int i = 1; i <= 12; ++i) {
            text += std::to_string(i) + ". 연결할 채팅을 열고 안내문구를 붙여넣은 뒤, 모브라가 보낸 확인 메시지에 답하면 연결이 끝납니다. ";
        }
        auto* paged = new ReceiverPagedText(QString::fromStdString(text), [] {}, 300, &pageCard);
        pageCard.resize(540, 320);
        // The height matches the 300 given to the constructor, and the width is 540 - 2 x 16 =
        // 508.
        paged->setGeometry(16, 16, 508, 300);
        pageCard.show();
        settle(&pageCard);
        ok = save(&pageCard, output / "paged-text.png") && ok;
    }
    // A non-zero exit tells a calling script that at least one picture could not be written.
    return ok ? 0 : 1;
}

// fontconfig keeps caches for the life of the process that it never frees;
// the leak checker of the sanitizer build must not count them.
extern "C" const char* __lsan_default_suppressions();
// The leak checker looks this function up by its exact name, so it needs C linkage. The returned
// text holds one rule per line, and leaks with that library in their allocation stack are ignored.
// In a build without the checker nothing calls it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
