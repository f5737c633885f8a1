// Test helper: waits up to 30 seconds for a signal. With "--ignore-term" as
// its first argument it ignores SIGTERM, so only SIGKILL ends it early. Any
// further arguments are only there to be read back from /proc.

#include <signal.h>
#include <unistd.h>

#include <string_view>

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--ignore-term") ::signal(SIGTERM, SIG_IGN);
    // Tests send SIGTERM only once this line is readable.
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 3;
    for (int i = 0; i < 300; ++i) ::usleep(100000);
    return 0;
}
