/*
 * Runs one blocking libcurl transfer per call and turns its outcome into a value or a Failure.
 * get, post and download each prepare a Sink and pass it to perform, which sets up a fresh easy
 * handle. During the transfer libcurl hands chunks of the body to onBody, which checks the status
 * and the size cap, then stores them. When onBody refuses a chunk it leaves the reason in the Sink
 * for perform to read afterwards.
 */
#include "platform/HttpsClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

namespace Https {

namespace {

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;


// Where the body goes: memory or a descriptor.
struct Sink {
    CURL* handle = nullptr;
    std::uint64_t maxBytes = 0;
    // Never exceeds maxBytes, since onBody adds a chunk only after checking that it fits; download
    // answers this count.
    std::uint64_t received = 0;
    std::string* memory = nullptr;
    int fd = -1;
    bool checkedStatus = false;
    std::optional<Error> stop; // why the write callback ended the transfer
};

bool successStatus(long status) { return status >= 200 && status < 300; }

// Expects a status outside 2xx: 302 gives Error::redirect, while 404 and 503 give Error::status.
Error statusError(long status) { return status >= 300 && status < 400 ? Error::redirect : Error::status; }

// libcurl takes a return value other than the chunk's length as a failure, so each return 0 ends
// the transfer with a write error, and stop carries the real reason to perform.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context)
{
    auto* sink = static_cast<Sink*>(context);
    const std::size_t length = size * count;
    // An error page is never taken for the body, nor written to disk.
    if (!sink->checkedStatus) {
        sink->checkedStatus = true;
        long status = 0;
        curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
        if (!successStatus(status)) {
            sink->stop = statusError(status);
            return 0;
        }
    }
    // Compares with the room left instead of adding, so no sum can overflow: with maxBytes 1000
    // and received 900, a chunk of 100 still fits and one of 101 ends the transfer with none of it
    // stored.
    if (length > sink->maxBytes - sink->received) {
        sink->stop = Error::tooLarge;
        return 0;
    }
    sink->received += length;
    if (sink->memory) {
        sink->memory->append(data, length);
        return length;
    }
    // write may take only part of the chunk, so the loop resumes after the bytes already written.
    std::size_t written = 0;
    while (written < length) {
        const ssize_t result = ::write(sink->fd, data + written, length - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            sink->stop = Error::io;
            return 0;
        }
        written += static_cast<std::size_t>(result);
    }
    return length;
}

Error fromCurl(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return Error::badUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return Error::connect;
    case CURLE_OPERATION_TIMEDOUT:
        return Error::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return Error::tls;
    case CURLE_FILESIZE_EXCEEDED:
        return Error::tooLarge;
    default:
        return Error::transfer;
    }
}

// A connection kept open between calls must not reach a program the app starts.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace

// What the calls of one client share: their connections (a kept one needs no
// new handshake, so no new certificate store either), TLS sessions and name
// lookups. Each call still has an easy handle of its own, whose descriptors
// end with it.
struct Client::Handles {
    // Null when curl_share_init failed; perform then sets no share and each call uses its own
    // connections.
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Handles()
    {
        globalInit();
        share = curl_share_init();
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
        // libcurl hands this pointer back to lock and unlock as context, so the object must stay
        // at its address; the deleted copies help to keep it there.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        for (const auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
            curl_share_setopt(share, CURLSHOPT_SHARE, data);
    }
    ~Handles()
    {
        // Runs before the member mutexes are destroyed, so libcurl can still take the locks while
        // it cleans up.
        if (share) curl_share_cleanup(share);
    }
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context)
    {
        static_cast<Handles*>(context)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* context)
    {
        static_cast<Handles*>(context)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

namespace {

std::expected<void, Failure> perform(Client::Handles& handles, const Trust& trust, std::string_view url,
                                     const Limits& limits, Sink& sink,
                                     const std::optional<std::pair<std::string_view, std::string_view>>& post)
{
    if (!httpsUrl(url)) return std::unexpected(Failure{Error::badUrl, 0});
    globalInit();
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(Failure{Error::transfer, 0});
    CURL* handle = easy.get();
    if (handles.share) curl_easy_setopt(handle, CURLOPT_SHARE, handles.share);
    sink.handle = handle;
    const std::string address(url);
    // libcurl reads a timeout of 0 as no limit or as its own default, so a zero or negative
    // deadline becomes 1 ms, which fails quickly instead of running on.
    const long deadline = static_cast<long>(limits.deadline.count()) > 0 ? static_cast<long>(limits.deadline.count()) : 1;

    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy turns off the proxy variables libcurl would otherwise read.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, deadline);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, deadline);
    // Lets libcurl refuse an answer by its announced length; onBody counts the bytes as well, for
    // answers that announce none.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "MovraDesktop");
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openSocket);

    List connectTo;
    for (const std::string& entry : trust.connectTo) {
        curl_slist* grown = curl_slist_append(connectTo.get(), entry.c_str());
        if (!grown) return std::unexpected(Failure{Error::transfer, 0});
        // For a non-empty list, append returns the same head that connectTo already owns, so
        // without the release first, reset would free the list it is about to keep. When append
        // fails, connectTo still owns the old list.
        connectTo.release();
        connectTo.reset(grown);
    }
    if (connectTo) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connectTo.get());
    if (!trust.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, trust.caFile.c_str());
        // Otherwise a default directory of authorities could be accepted beside caFile.
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }

    List headers;
    std::string contentType;
    if (post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and makes no copy, so the caller's body must live until
        // curl_easy_perform returns. The explicit size allows NUL bytes in it.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post->first.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->first.size()));
        contentType = "Content-Type: " + std::string(post->second);
        headers.reset(curl_slist_append(nullptr, contentType.c_str()));
        if (!headers) return std::unexpected(Failure{Error::transfer, 0});
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    }

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A refusal by onBody reaches libcurl as a plain write error, which fromCurl would turn into
    // Error::transfer, so the recorded reason is read first.
    if (sink.stop) return std::unexpected(Failure{*sink.stop, status});
    if (code != CURLE_OK) return std::unexpected(Failure{fromCurl(code), status});
    // onBody does not run for an answer without a body, so an empty 404 or 302 is caught here.
    if (!successStatus(status)) return std::unexpected(Failure{statusError(status), status});
    return {};
}

} // namespace

Client::Client() : handles_(std::make_unique<Handles>()) {}

Client::Client(Trust trust) : trust_(std::move(trust)), handles_(std::make_unique<Handles>()) {}

// Defined here because unique_ptr needs the complete Handles to delete it.
Client::~Client() = default;

std::expected<std::string, Failure> Client::get(std::string_view url, const Limits& limits)
{
    std::string body;
    Sink sink;
    sink.maxBytes = limits.maxBytes;
    sink.memory = &body;
    if (auto done = perform(*handles_, trust_, url, limits, sink, std::nullopt); !done) return std::unexpected(done.error());
    return body;
}

std::expected<std::string, Failure> Client::post(std::string_view url, std::string_view body,
                                                 std::string_view contentType, const Limits& limits)
{
    std::string answer;
    Sink sink;
    sink.maxBytes = limits.maxBytes;
    sink.memory = &answer;
    if (auto done = perform(*handles_, trust_, url, limits, sink, std::pair{body, contentType}); !done)
        return std::unexpected(done.error());
    return answer;
}

std::expected<std::uint64_t, Failure> Client::download(std::string_view url, const std::string& path,
                                                      const Limits& limits)
{
    // perform checks this too, but the check here keeps a bad URL from creating a file.
    if (!httpsUrl(url)) return std::unexpected(Failure{Error::badUrl, 0});
    // O_EXCL fails when the path already exists, so an existing file is neither overwritten nor
    // removed by the unlink below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(Failure{Error::io, 0});
    Sink sink;
    sink.maxBytes = limits.maxBytes;
    sink.fd = fd;
    auto done = perform(*handles_, trust_, url, limits, sink, std::nullopt);
    // Some file systems report a failed write only at close, so a failed close turns a finished
    // download into Error::io; an earlier failure keeps its own error.
    const bool closed = ::close(fd) == 0;
    if (done && !closed) done = std::unexpected(Failure{Error::io, 0});
    if (!done) {
        ::unlink(path.c_str());
        return std::unexpected(done.error());
    }
    return sink.received;
}

} // namespace Https
