/*
 * Drains inotify records: drain fills a buffer with read and forEach cuts it into events, handing
 * each to visit before the next read overwrites the bytes.
 */
#include "platform/FolderEvents.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace FolderEvents {

void forEach(std::span<const char> bytes, const std::function<void(const Event&)>& visit)
{
    std::size_t offset = 0;
    // offset never passes bytes.size(), so the unsigned subtraction cannot wrap.
    while (bytes.size() - offset >= sizeof(inotify_event)) {
        inotify_event record{};
        std::memcpy(&record, bytes.data() + offset, sizeof record);
        offset += sizeof record;
        if (record.len > bytes.size() - offset) return;
        // The kernel pads the name with NULs to an aligned length.
        const char* text = bytes.data() + offset;
        const std::string_view name(text, ::strnlen(text, record.len));
        offset += record.len;
        // name points into bytes, so a visitor that keeps it must copy it.
        visit(Event{record.wd, record.mask, name});
    }
}

void drain(int fd, const std::function<void(const Event&)>& visit)
{
    alignas(inotify_event) std::array<char, readBytes> buffer{};
    for (int reads = 0; reads < maxReads; ++reads) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read still counts towards maxReads.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        forEach(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)), visit);
    }
}

} // namespace FolderEvents
