// Test helper: "--exit" ends at once; otherwise connects to the abstract local
// socket named by argv[1], sends one byte and waits for the other side to
// close, at most 30 seconds times the run's time scale (tests/support/time-scale.sh).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    if (std::string_view(argv[1]) == "--exit") return 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 3;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(argv[1]);
    if (length + 1 > sizeof address.sun_path) return 4;
    std::memcpy(address.sun_path + 1, argv[1], length);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return 5;
    const char byte = 'x';
    if (::write(fd, &byte, 1) != 1) return 6;
    pollfd wait{fd, POLLIN, 0};
    const char* scale = std::getenv("MOVRA_TEST_TIME_SCALE");
    const int times = std::clamp(scale != nullptr ? std::atoi(scale) : 1, 1, 100);
    if (::poll(&wait, 1, 30000 * times) <= 0) return 7;
    char buffer[16];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
