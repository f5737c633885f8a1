// Apart from the digests, so that a program that never calls it links none
// of OpenSSL's start-up with them.

#include "common/Crypto.h"

#include <openssl/crypto.h>

namespace Crypto {

void keepOpenSslUntilExit()
{
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace Crypto
