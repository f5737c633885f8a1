#pragma once

// The two Codex guide links the tray offers from its own row rules, beside the
// links the service names in its guide objects.

#include "receiver/wizard/ReceiverOfficialGuide.h"

namespace ReceiverOfficialGuide {

inline const Link codexMissing{ReceiverConnectionWizard::Host::codex, "Codex 앱이 설치되어 있지 않습니다.",
                               "Codex 앱 미설치"};
inline const Link codexUnsupported{ReceiverConnectionWizard::Host::codex,
                                   "이 Codex 앱 판은 모브라 수신을 지원하지 않습니다.", "Codex 앱 판 미지원"};

} // namespace ReceiverOfficialGuide
