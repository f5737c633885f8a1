// movra-update-sign: the build's signing step for update feeds and archives.
//   movra-update-sign feed --key KEY.pem IN OUT      writes IN with its signature line
//   movra-update-sign archive --key KEY.pem ARCHIVE  prints "<length> <signature>"

#include "platform/update-helper/UpdateSigning.h"

#include "common/StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Gives nothing when the file cannot be read; an empty file gives an empty string.
std::optional<std::string> readAll(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    // 0 is the end of the file, a negative count an error. The bytes read so far are then dropped,
    // so a partly read feed is not signed.
    if (count < 0) return std::nullopt;
    return bytes;
}

} // namespace

// Exit status: 0 done, 1 when reading, signing or writing the output failed, 2 for wrong usage.
int main(int argc, char** argv)
{
    StandardStreams::occupy();
    const std::vector<std::string> arguments(argv, argv + argc);
    // The size test comes first so that both indexes exist. The counts below include the program
    // name.
    if (arguments.size() >= 4 && arguments[2] == "--key") {
        const std::string& key = arguments[3];
        if (arguments[1] == "feed" && arguments.size() == 6) {
            const auto body = readAll(arguments[4]);
            const auto signedFeed = body ? UpdateSigning::signFeed(key, *body) : std::nullopt;
            if (!signedFeed) return 1;
            // Opened only once the signed text is in hand: a failed signing leaves an existing OUT
            // as it was, and IN and OUT may be the same file.
            std::ofstream out(arguments[5], std::ios::binary | std::ios::trunc);
            out << *signedFeed;
            return out.good() ? 0 : 1;
        }
        if (arguments[1] == "archive" && arguments.size() == 5) {
            const auto signedArchive = UpdateSigning::signArchive(key, arguments[4]);
            if (!signedArchive) return 1;
            std::cout << signedArchive->length << ' ' << signedArchive->signature << '\n';
            return 0;
        }
    }
    std::cerr << "usage: movra-update-sign feed --key KEY IN OUT | archive --key KEY ARCHIVE\n";
    return 2;
}
