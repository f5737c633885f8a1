#pragma once

// The texts a person reads, or pastes into an AI chat, that say what is true
// on this system rather than on the desktop the product was first made for:
// "이 컴퓨터", the keyring (the Secret Service), the autostart entry, the
// desktop's own settings and notifications. Both apps' views, windows, notices
// and prompts take them from this one table, so that a translation finds them
// here. `text` is resolved while compiling: a key missing from the table stops
// the build.

#include <array>
#include <cstddef>
#include <string_view>

namespace ShownTexts {

struct Entry {
    std::string_view key;
    std::string_view text;
};

inline constexpr auto table = std::to_array<Entry>({
    // The connection wizard and the desktop app's connection start.
    {"wizard.step.computer", "컴퓨터 연결"},
    {"wizard.computer.checkTitle", "컴퓨터 연결 확인"},
    {"wizard.computer.prepared", "이 컴퓨터의 계정 연결 정보가 확인됐습니다."},
    {"wizard.computer.keyringPending", "키링 응답을 기다리고 있습니다."},
    {"wizard.computer.checking", "이 컴퓨터의 연결을 확인하고 있습니다."},
    {"wizard.computer.start", "이 컴퓨터에서 모브라 연결 시작"},
    {"wizard.computer.explanation",
     "이 컴퓨터의 연결 정보는 모브라 앱이 준비합니다. 필요한 키링 잠금 해제는 목적 설명과 명시적 시작 뒤에만 요청합니다."},
    {"wizard.computer.notReady", "모브라 앱에서 로그인과 컴퓨터 연결을 먼저 확인해 주세요."},
    {"wizard.notReadyNotice", "먼저 컴퓨터 연결과 AI 준비 상태를 확인해 주세요."},
    {"wizard.verify.connected", "방금 연결한 채팅이 이 컴퓨터에서 실시간으로 메시지를 받고 있습니다."},
    {"wizard.verify.readyAfterHost", "에 이 컴퓨터에서 실시간으로 메시지를 받을 수 있는 채팅이 연결돼 있습니다."},
    {"wizard.verify.reconnect",
     "방금 연결한 채팅의 이 컴퓨터 실시간 연결이 끊겼습니다. 다시 연결 문구를 복사해 그 채팅에 붙여 넣어 주세요."},
    {"wizard.receivingBasis",
     "채팅이 '연결됨'이라고 답해도 그것은 서버 구독 기준입니다. 이 화면은 이 컴퓨터의 실시간 연결로 판정합니다."},
    {"wizard.plugin.ready", "이 컴퓨터의 모브라 플러그인이 준비됐습니다."},
    {"wizard.host.ready", "이 컴퓨터의 앱과 연결 구성요소가 준비됐습니다. 채팅에서 movra MCP 연결을 이어가세요."},
    {"wizard.host.approval.title", "관리자 승인이 필요합니다"},
    {"wizard.host.approval.explanation",
     "설치에 필요한 권한을 확인하지 못했습니다. 관리자 승인이나 설치 위치 권한을 확인한 뒤 다시 확인하세요."},
    {"wizard.host.userRequired.title", "이 컴퓨터의 사용자를 확인해 주세요"},
    {"wizard.host.userRequired.explanation",
     "로그인한 데스크톱 사용자와 모브라 앱의 실행 사용자를 확인한 뒤 다시 확인하세요."},
    {"wizard.host.sourceUnsupported.explanation",
     "이 컴퓨터의 기존 앱을 안전하게 확인하지 못했습니다. 공식 앱의 설치 위치와 상태를 확인한 뒤 다시 확인하세요."},

    // The prompt a person pastes into a chat whose live connection here ended.
    {"prompt.reconnect.opening", "이 채팅의 모브라 수신이 이 컴퓨터에서 끊겼어. 이미 연결한 "},

    // The connected-chats windows and the tray.
    {"connections.thisComputer", "이 컴퓨터"},
    {"tray.codex.preparing", "이 컴퓨터에서 Codex 채팅의 수신을 준비하고 있습니다."},
    {"tray.codex.recovering", "이 컴퓨터에 등록된 Codex 채팅의 기존 수신 연결을 자동으로 복구하고 있습니다."},
    {"tray.codex.hostIdentity", "연결했던 컴퓨터의 같은 모브라 계정과 Codex 채팅에서 기존 수신함을 확인해 주세요."},
    {"tray.codex.wakeElsewhere", "이 컴퓨터의 Codex 앱으로는 채팅을 깨우지 못합니다 · 채팅을 열면 메시지를 읽습니다."},
    {"receiver.launchFailed", "실행 파일을 찾지 못했습니다. 앱 전체를 다시 설치해 주세요."},

    // The settings window.
    {"settings.checkHelp",
     "이 컴퓨터의 수신기와 서비스 프로세스, 현재 계정의 수신 서버 응답을 확인합니다. 채팅별 수신 상태는 연결된 채팅 "
     "목록에서 볼 수 있습니다."},
    {"settings.listFailure", "이 컴퓨터의 수신기 창을 열 수 없습니다. 위의 연결 확인에서 실행 상태를 확인하세요."},
    {"settings.keyring.existing", "키링에 저장된 기존 연결 정보를 확인하고 있습니다."},
    {"settings.keyring.preparing", "키링이 이 컴퓨터의 연결 준비를 처리하고 있습니다."},
    {"settings.keyring.pendingNote",
     " 앱은 계속 사용할 수 있으며, 진행 중인 확인이 끝나기 전에는 새 요청을 시작하지 않습니다. 취소하려면 열려 있는 "
     "키링 창을 직접 닫아 주세요."},
    {"settings.keyring.notBeforeStart", "연결을 시작하기 전에는 키링 잠금 해제를 요청하지 않습니다."},
    {"settings.inboxCheck.note", "이 컴퓨터에서 계정 수신함을 확인합니다. 호스트별 결과는 트레이에서 볼 수 있습니다."},
    {"settings.notifications.quiet", "조용히 받음 · 데스크톱 알림 목록에만 쌓입니다"},
    {"settings.notifications.off", "꺼짐 · 데스크톱 알림 설정에서 켤 수 있습니다"},
    {"settings.notifications.open", "알림 설정 열기"},

    // Start at login: the XDG autostart entry.
    {"loginItem.title", "이 컴퓨터의 시작 설정"},
    {"loginItem.openFolder", "자동 시작 폴더 열기"},
    {"loginItem.unregisterFailed",
     "앱의 로그인 시 시작 선택은 껐지만 자동 시작 항목 삭제를 확인하지 못했습니다. 자동 시작 폴더에서 항목을 확인해 주세요."},
    {"loginItem.registerFailed",
     "로그인 시 시작을 자동 시작 항목으로 등록하지 못했습니다. 등록 다시 시도 또는 자동 시작 폴더 열기로 확인해 주세요."},
    {"loginItem.enabled",
     "다음 로그인부터 모브라 수신기를 조용히 시작합니다. 수신 동의·일시 중지·자동 답장 설정은 그대로 유지됩니다."},
    {"loginItem.disabledByDesktop",
     "자동 시작 항목이 꺼져 있습니다. 데스크톱의 자동 시작 설정이나 자동 시작 폴더에서 이 모브라 앱을 다시 켜 주세요."},
    {"loginItem.notFoundRefused",
     "앱의 로그인 시 시작 선택은 꺼져 있습니다. 자동 시작 항목은 자동 시작 폴더에서 확인할 수 있습니다."},
    {"loginItem.notFound",
     "로그인 시 시작을 선택했지만 자동 시작 항목을 확인하지 못했습니다. 등록 다시 시도 또는 자동 시작 폴더 열기로 확인해 "
     "주세요."},
    {"loginItem.ownEntryRefused",
     "수신기 자동 시작을 껐습니다. 직접 추가한 자동 시작 항목은 자동 시작 폴더에서 관리할 수 있습니다."},
    {"loginItem.ownEntry",
     "이번 로그인에서 모브라가 시작되었습니다. 직접 추가한 자동 시작 항목을 사용하며, 앱의 자동 시작 등록은 아직 "
     "없습니다."},
    {"loginItem.missing", "앱에 등록된 로그인 시작 항목이 없습니다. 다시 켜거나 기존 자동 시작 항목을 확인해 주세요."},

    // The desktop app's microphone notice: the app asks itself, no settings page does.
    {"microphone.detail",
     "이 모브라 앱의 마이크 사용은 웹 앱이 요청할 때 모브라가 묻는 창에서 허용합니다. 웹 브라우저와 모브라 앱의 마이크 "
     "권한은 별도로 관리합니다."},

    // Account onboarding: the device key in the keyring.
    {"onboarding.approvalLatched",
     "연결 준비에 필요한 키링 잠금 해제를 확인하지 못했습니다. 아래 설명을 읽고 직접 다시 시작할 수 있습니다."},
    {"onboarding.incomplete",
     "연결 준비가 완료되지 않았습니다. 키링 잠금 해제가 필요하면 아래 버튼으로 직접 다시 시작해 주세요."},
    {"onboarding.keyringBusy", "키링 응답을 기다리고 있습니다. 진행 중인 확인이 끝난 뒤 다시 시작해 주세요."},
    {"onboarding.cancelled",
     "연결 준비를 취소했습니다. 자동으로 다시 요청하지 않습니다. 키링 창이 열려 있다면 직접 닫아 주세요."},
    {"onboarding.explanation.existing",
     "기존 연결 정보를 확인합니다. 필요한 잠금 해제는 아래 버튼을 누른 뒤 키링 창에서 진행하며, 비밀번호도 그 창에만 "
     "입력합니다."},
    {"onboarding.explanation.new",
     "이 컴퓨터에서 메시지를 받을 연결 정보를 키링에 저장·사용합니다. 시작 뒤 필요한 잠금 해제는 키링 창에서 진행하며, "
     "비밀번호도 그 창에만 입력합니다."},
    {"onboarding.keyring.missing",
     "이 컴퓨터의 기존 연결 정보를 찾지 못했습니다. 새 연결로 대체하지 않았습니다. 기존 연결 상태를 확인해 주세요."},
    {"onboarding.keyring.setupRequired", "이 컴퓨터의 첫 연결 준비가 필요합니다. 연결 시작 버튼을 눌러 진행해 주세요."},
    {"onboarding.keyring.locked",
     "저장된 연결 정보를 쓰려면 키링 잠금 해제가 필요합니다. 직접 다시 확인하면 키링의 잠금 해제 창으로 이어집니다."},
    {"onboarding.keyring.refused",
     "키링 잠금 해제가 취소되었거나 허용되지 않았습니다. 자동으로 다시 요청하지 않습니다. 준비되면 직접 다시 확인해 "
     "주세요."},
    {"onboarding.progress.identity", "이 컴퓨터의 연결 정보를 확인하고 있습니다."},
    {"onboarding.progress.ready", "이 컴퓨터에 연결이 반영됐는지 확인하고 있습니다."},
    {"onboarding.progress.done", "이 컴퓨터의 연결 확인이 끝났습니다."},
    {"onboarding.clockMismatch",
     "서버가 보낸 연결 확인 정보의 유효 시간이 이 컴퓨터의 시각과 맞지 않습니다. 컴퓨터의 날짜와 시간을 확인한 뒤 기존 "
     "연결을 다시 확인해 주세요."},
    {"onboarding.receiverRejected", "이 컴퓨터의 연결 구성요소가 준비 결과를 확인하지 못했습니다. 다시 확인해 주세요."},
    {"onboarding.timeout", "이 컴퓨터의 연결 응답을 기다리다 시간이 지났습니다. 다시 확인해 주세요."},
    {"onboarding.policy.stillReplying",
     "서버에서 자동 답장을 껐지만 이 컴퓨터에 반영하지 못했습니다. 이 컴퓨터가 계속 자동으로 답장할 수 있으니 연결 상태를 "
     "확인해 주세요."},
    {"onboarding.policy.notApplied", "서버의 자동 답장 설정을 이 컴퓨터에 반영하지 못하고 있습니다. 연결 상태를 확인해 주세요."},

    // The update notice of a bundle that cannot be replaced where it is.
    {"update.location.title", "쓸 수 있는 폴더로 옮겨야 업데이트됩니다"},
    {"update.location.detail",
     "모브라를 읽기 전용 위치나 쓸 수 없는 폴더에서 실행하고 있어 업데이트를 설치할 수 없습니다. 모브라를 종료하고 파일 "
     "관리자에서 Movra Desktop을 홈 폴더처럼 쓸 수 있는 폴더로 옮긴 뒤, 그곳에서 다시 열어 주세요."},
});

consteval bool uniqueKeys()
{
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = i + 1; j < table.size(); ++j)
            if (table[i].key == table[j].key) return false;
    return true;
}
static_assert(uniqueKeys(), "a shown text's key is in the table twice");

consteval std::string_view text(std::string_view key)
{
    for (const Entry& entry : table)
        if (entry.key == key) return entry.text;
    // Reached only for a key the table lacks, which makes the call no constant.
    throw "no shown text has this key";
}

} // namespace ShownTexts
