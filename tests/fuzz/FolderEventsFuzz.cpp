// inotify records as read(2) returns them: the reader walks only what was
// read, whatever lengths the records claim.

#include "FuzzSupport.h"

#include "platform/FolderEvents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* begin = reinterpret_cast<const char*>(data);
    FolderEvents::forEach(std::span<const char>(begin, size), [&](const FolderEvents::Event& event) {
        Fuzz::require(event.name.empty() || (event.name.data() >= begin && event.name.data() + event.name.size() <= begin + size),
                      "a name lies within the bytes read");
        Fuzz::require(event.name.find('\0') == std::string_view::npos, "a name carries no NUL");
    });
    return 0;
}
