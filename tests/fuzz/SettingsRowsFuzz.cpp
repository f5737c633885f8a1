// The settings window's readers of other programs' answers: the receiver's
// notification status file and the service's policy page.

#include "FuzzSupport.h"

#include "desktop/shell/ReceiverNotificationRow.h"
#include "desktop/shell/ReceiverSettingsDiagnosis.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(Fuzz::text(data, size));
    const auto row = ReceiverNotificationRow::describe(text);
    Fuzz::require(row.button.has_value() == row.action.has_value(), "a button always has an action");
    const ReceiverSettingsDiagnosis::Scope scope{"acct-1", "E", false};
    const std::string line = ReceiverSettingsDiagnosis::serverLine(scope, text);
    Fuzz::require(line == "응답 확인" || line == "응답 미확인" || line == "미확인", "one of the three server lines");
    return 0;
}
