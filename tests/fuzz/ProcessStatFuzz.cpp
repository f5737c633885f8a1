// /proc/PID/stat and /proc/PID/status as a process stamp reads them: any text
// gives fields or none, and the fields come from where the rules say.

#include "FuzzSupport.h"

#include "platform/ProcessStamp.h"

#include <charconv>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = Fuzz::text(data, size);
    if (const auto fields = ProcessStamp::parseStat(text)) {
        // The pid is the number before the command; the command may hold any byte.
        const auto open = text.find(" (");
        std::int32_t pid = 0;
        Fuzz::require(open != std::string_view::npos
                          && std::from_chars(text.data(), text.data() + open, pid).ptr == text.data() + open && pid == fields->pid,
                      "the pid leads the line");
        Fuzz::require(text.rfind(')') > open, "the fields follow the last parenthesis");
        Fuzz::require(fields->leader() == (fields->exitSignal && *fields->exitSignal >= 0), "a leader has an exit signal");
    }
    (void)ProcessStamp::parseEffectiveUid(text);
    (void)ProcessStamp::parseThreadGroup(text);
    return 0;
}
