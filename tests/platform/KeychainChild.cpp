// Test helper: waits for a byte on standard input (so that several start
// together), adds argv[3] as the secret of service argv[1], account argv[2]
// unless one exists, then reads the item and prints the secret it finds.

#include "platform/Keychain.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    char go = 0;
    if (::read(0, &go, 1) != 1) return 3;
    auto keychain = Platform::secretServiceKeychain();
    const Platform::Keychain::Item item{argv[1], argv[2]};
    const auto deadline = Platform::Keychain::Clock::now() + std::chrono::seconds(20);
    auto added = keychain->add(item, "Movra installation key", argv[3], deadline);
    if (!added && added.error() != Platform::Keychain::Error::duplicate) return 4;
    auto found = keychain->read(item, false, deadline);
    if (!found || !*found) return 5;
    std::fwrite((*found)->data(), 1, (*found)->size(), stdout);
    return 0;
}
