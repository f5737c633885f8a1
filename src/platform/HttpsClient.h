#pragma once

// A small HTTPS client on libcurl for the few calls the apps make themselves
// (the update feed and archives). It speaks https only, never follows a
// redirect, caps every answer's size, ends every call at a total deadline and
// never consults proxy variables or other settings from the environment. The
// certificate check is never relaxed; a test build hands its own certificate
// authority and host mapping in through `Trust`, which product code leaves
// empty (the system's authorities, real name resolution). A client keeps its
// connections and TLS sessions between calls, so a repeated read costs
// neither a new handshake nor a new parse of the authorities' file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Https {

enum class Error {
    badUrl,      // not an https URL
    connect,     // name resolution or connection failed
    tls,         // handshake or certificate check failed
    timeout,     // the total deadline passed
    redirect,    // a 3xx answer: never followed
    status,      // any other answer than 2xx
    tooLarge,    // the answer passed its size cap
    io,          // the local file could not be written
    transfer,    // the connection broke during the answer
    unavailable, // the module that makes the connections could not be loaded
};

const char* describe(Error error);

struct Failure {
    Error error = Error::transfer;
    long status = 0; // the HTTP status when there was an answer

    // Worth trying again later: the host was not reached or failed on its side.
    bool transient() const;
    bool operator==(const Failure&) const = default;
};

struct Limits {
    std::uint64_t maxBytes = 1024 * 1024;
    std::chrono::milliseconds deadline{30'000};
};

// Test builds only: a certificate authority file that replaces the system's,
// and "host:port:address:port" entries that send a connection for the named
// host elsewhere (the certificate is still checked against the named host).
struct Trust {
    std::string caFile;
    std::vector<std::string> connectTo;
};

// What the update layer needs of a transport; the client is the real one,
// tests may drive the layer with their own.
class Transport {
public:
    virtual ~Transport() = default;
    virtual std::expected<std::string, Failure> get(std::string_view url, const Limits& limits) = 0;
    // Writes the body to a new file (created exclusively, mode 0600); a failed
    // download leaves no file. Answers the number of bytes written.
    virtual std::expected<std::uint64_t, Failure> download(std::string_view url, const std::string& path,
                                                          const Limits& limits) = 0;
};

class Client final : public Transport {
public:
    Client();
    explicit Client(Trust trust);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::expected<std::string, Failure> get(std::string_view url, const Limits& limits) override;
    std::expected<std::uint64_t, Failure> download(std::string_view url, const std::string& path,
                                                  const Limits& limits) override;
    std::expected<std::string, Failure> post(std::string_view url, std::string_view body,
                                             std::string_view contentType, const Limits& limits);

    // What its calls share.
    struct Handles;

private:
    Trust trust_;
    std::unique_ptr<Handles> handles_;
};

// "https://" followed by a host: the only URLs the client opens.
bool httpsUrl(std::string_view url);

} // namespace Https
