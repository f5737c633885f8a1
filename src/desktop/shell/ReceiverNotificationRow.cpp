#include "desktop/shell/ReceiverNotificationRow.h"

#include "common/StrictJson.h"

namespace ReceiverNotificationRow {

Row describe(const std::optional<std::string>& data)
{
    const Row undecided{"아직 정하지 않음", "배너로 받기", Action::requestBanner};
    if (!data || data->size() > maxBytes) return undecided;
    const auto object = StrictJson::parseObject(*data);
    if (!object) return undecided;
    if (StrictJson::number(StrictJson::member(*object, "version")) != 1.0) return undecided;
    const auto* status = StrictJson::member(*object, "status");
    if (!status || !status->is_string()) return undecided;
    const auto& text = status->get_ref<const std::string&>();
    if (text == "banner") return {"배너로 받음", std::nullopt, std::nullopt};
    if (text == "quiet") return {"조용히 받음 · 알림 센터에만 쌓입니다", "배너로 받기", Action::requestBanner};
    if (text == "off") return {"꺼짐 · macOS 시스템 설정에서 켤 수 있습니다", "시스템 설정 열기", Action::openSettings};
    return undecided;
}

} // namespace ReceiverNotificationRow
