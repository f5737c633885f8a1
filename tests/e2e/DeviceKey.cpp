// Puts this installation's device key into the Secret Service the way an
// earlier preparation leaves it, and prints its device id: the end-to-end
// test's "this computer was connected before", with which the signed-in
// account is prepared without the person's click.
//
//   e2e_device_key BUNDLE_IDENTIFIER

#include "common/StandardStreams.h"
#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "platform/Keychain.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (!StandardStreams::occupy() || argc != 2) return 2;
    const ReceiverBootstrapKeychain keychain(Platform::secretServiceKeychain(), std::string(argv[1]));
    const auto identity = keychain.identity(std::nullopt, true);
    if (!identity) {
        std::fputs("e2e_device_key: no device key in the Secret Service\n", stderr);
        return 1;
    }
    std::printf("%s\n", identity->deviceID().c_str());
    return 0;
}
