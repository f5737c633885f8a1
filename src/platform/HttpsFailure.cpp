/*
 * Gives each failure a short text and a retry verdict, and holds the URL test that the client
 * applies before it connects.
 */
#include "platform/HttpsClient.h"

// What the callers of a transport read of its failures, apart from libcurl.

namespace Https {

const char* describe(Error error)
{
    switch (error) {
    case Error::badUrl: return "not an https URL";
    case Error::connect: return "could not connect";
    case Error::tls: return "TLS handshake or certificate check failed";
    case Error::timeout: return "deadline passed";
    case Error::redirect: return "redirected";
    case Error::status: return "unexpected HTTP status";
    case Error::tooLarge: return "answer too large";
    case Error::io: return "could not write the file";
    case Error::transfer: return "transfer failed";
    case Error::unavailable: return "the HTTPS module could not be loaded";
    }
    return "unknown";
}

bool Failure::transient() const
{
    switch (error) {
    case Error::connect:
    case Error::timeout:
    case Error::transfer:
        return true;
    case Error::status:
        // A 5xx is trouble on the host's side, and 408 and 429 invite another try; other statuses,
        // such as 404, count as final.
        return status >= 500 || status == 408 || status == 429;
    default:
        return false;
    }
}

bool httpsUrl(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme
        && url.find_first_of(std::string_view("\0\r\n ", 4)) == std::string_view::npos;
}

} // namespace Https
