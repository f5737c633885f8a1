/*
 * Turns the text of a status file into a row with a line and, where there is something to do, a
 * button and its action; a check that fails falls back to the same undecided row.
 */
#include "desktop/shell/ReceiverNotificationRow.h"

#include "common/ShownTexts.h"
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
    // With nothing left to ask for, the row has neither button nor action.
    if (text == "banner") return {"배너로 받음", std::nullopt, std::nullopt};
    if (text == "quiet") return {ShownTexts::text("settings.notifications.quiet"), "배너로 받기", Action::requestBanner};
    if (text == "off")
        return {ShownTexts::text("settings.notifications.off"), ShownTexts::text("settings.notifications.open"), Action::openSettings};
    return undecided;
}

} // namespace ReceiverNotificationRow
