// SHA-256 through OpenSSL's own block function rather than an EVP fetch: the
// first fetch in a process builds OpenSSL's whole name map from its legacy
// tables (millions of instructions), which would be most of a recorded
// bundle check that hashes only its manifests.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/CodeSignatureTrailer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace CodeSignature {

namespace {

// Small enough to come from the heap's free space and stay in cache: a fresh
// megabyte costs more in page faults and clearing than hashing a small file.
constexpr std::size_t readChunk = 64 * 1024;

// Keeps a cursor over bytes it doesn't own, so those bytes must outlive both the reader and the
// views it hands out.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool take(std::size_t size, std::string_view& out)
    {
        // position_ never passes the end, so this subtraction can't wrap. A request that is too
        // long fails and leaves the cursor where it was.
        if (bytes_.size() - position_ < size) return false;
        out = bytes_.substr(position_, size);
        position_ += size;
        return true;
    }
    template <typename T>
    bool integer(T& out)
    {
        std::string_view raw;
        if (!take(sizeof(T), raw)) return false;
        out = 0;
        // Builds the little-endian value from its last byte down: for the bytes 05 01, out is 1
        // and then 1 << 8 | 5 = 261. The cast to an unsigned byte keeps a char of 0x80 or above
        // from sign-extending over the higher bits.
        for (std::size_t i = sizeof(T); i-- > 0;) out = static_cast<T>(out << 8 | static_cast<std::uint8_t>(raw[i]));
        return true;
    }
    // Lets the parser reject bytes left over after the last field.
    bool done() const { return position_ == bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t position_ = 0;
};

} // namespace

Sha256::Sha256() { SHA256_Init(&context_); }

void Sha256::update(const void* bytes, std::size_t size) { SHA256_Update(&context_, bytes, size); }

// Finishing ends the running state, so a digest that must go on has to be copied before this call.
CodeHash Sha256::final()
{
    CodeHash hash{};
    SHA256_Final(hash.data(), &context_);
    return hash;
}

// Loops because pread may return less than asked. Meeting the end of the file before size bytes
// counts as failure, just as an error does. The descriptor's own position doesn't move.
bool readAt(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        buffer += count;
        size -= static_cast<std::size_t>(count);
        offset += static_cast<std::uint64_t>(count);
    }
    return true;
}

// Feeds the prefix to one digest, then carries a copy of its state on over the remainder. With
// length 100 and wholeLength 150, bytes 0 to 99 go to digest, the state is copied at 100, and
// bytes 100 to 149 go to rest.
std::optional<CodeHash> hashPrefix(int fd, std::uint64_t length, std::uint64_t wholeLength, CodeHash* whole)
{
    Sha256 digest;
    // A wholeLength below length is raised to it, so the prefix is read in full either way.
    const std::uint64_t end = whole ? std::max(length, wholeLength) : length;
    ::posix_fadvise(fd, 0, static_cast<off_t>(end), POSIX_FADV_SEQUENTIAL);
    // A 3000-byte file gets a 3000-byte buffer and a large one stops at readChunk; the lower bound
    // of 1 avoids a zero-sized buffer for an empty range.
    const auto bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(end, 1), readChunk));
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
    CodeHash hash{};
    Sha256 rest;
    std::uint64_t offset = 0;
    bool prefixDone = false;
    const auto finishPrefix = [&] {
        // The copy must come before final(), which uses up the prefix's state.
        if (whole) rest = digest;
        hash = digest.final();
        prefixDone = true;
    };
    while (offset < end) {
        if (offset == length && !prefixDone) finishPrefix();
        // Ends a read at the boundary, so one chunk never holds both prefix bytes and later ones.
        const std::uint64_t limit = offset < length ? length : end;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit - offset, bufferSize));
        if (!readAt(fd, offset, buffer.get(), size)) return std::nullopt;
        (offset < length ? digest : rest).update(buffer.get(), size);
        offset += size;
    }
    // The loop never sees offset == length when the prefix reaches the end or nothing is read, so
    // the prefix is finished here.
    if (!prefixDone) finishPrefix();
    if (whole) *whole = rest.final();
    return hash;
}

// Reads from the descriptor's current position and moves it, unlike hashPrefix. The expected size
// only saves the last empty read: at 20000 bytes the reads give 16384 and 3616, and the second
// ends the loop. At exactly 32768 both reads are full, so a third has to return 0.
std::optional<CodeHash> hashToEnd(int fd, std::size_t expected, std::size_t maxSize)
{
    // Through a buffer on the stack: only the digest is wanted, and fresh heap
    // pages cost a new process more than the hashing. A read that comes back
    // short of its request once the expected size is in has met the end.
    alignas(8) std::uint8_t buffer[16384];
    Sha256 digest;
    std::size_t total = 0;
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        total += static_cast<std::size_t>(count);
        // Checked before hashing, so an oversized file is given up as soon as the limit is passed;
        // a file of exactly maxSize bytes is accepted.
        if (total > maxSize) return std::nullopt;
        digest.update(buffer, static_cast<std::size_t>(count));
        if (count == 0 || (static_cast<std::size_t>(count) < sizeof buffer && total >= expected)) break;
    }
    return digest.final();
}

CodeHash hashBytes(std::string_view bytes)
{
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.final();
}

std::pair<CodeHash, CodeHash> hashBytesAndPrefix(std::string_view bytes, std::size_t prefix)
{
    // A prefix longer than the input is cut to it, and both hashes are then equal.
    prefix = std::min(prefix, bytes.size());
    Sha256 digest;
    digest.update(bytes.data(), prefix);
    // Copying the state here means the prefix is hashed once for both results.
    Sha256 whole = digest;
    whole.update(bytes.data() + prefix, bytes.size() - prefix);
    return {digest.final(), whole.final()};
}

namespace {

// The system's OpenSSL, found by its shared-object name as a program's own
// link to it would be.
#define MOVRA_STRING(x) #x
// The extra level makes the preprocessor expand the argument before turning it into a string: a
// version of 3 gives "libcrypto.so.3", where MOVRA_STRING alone would give the macro's name.
#define MOVRA_VERSION_STRING(x) MOVRA_STRING(x)
constexpr const char* cryptoLibrary = "libcrypto.so." MOVRA_VERSION_STRING(OPENSSL_SHLIB_VERSION);
#undef MOVRA_VERSION_STRING
#undef MOVRA_STRING

// Keeps OpenSSL from reading its configuration file, filling its cipher, digest and error-string
// tables, and registering an exit handler.
constexpr std::uint64_t builtInOptions = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS
    | OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT;

// Set by useBuiltInCrypto and read once, when signatureFunctions loads the library.
std::atomic<bool> builtInOnly{false};

// Function is deduced from the destination, so the cast takes the type declared for that pointer.
template <typename Function>
bool lookUp(void* library, const char* name, Function& out)
{
    out = reinterpret_cast<Function>(::dlsym(library, name));
    return out != nullptr;
}

// OpenSSL's signature functions, looked up in the system's library when a
// check first verifies a signature. Only the digests are linked into the
// signature layer's small programs: a process whose checks are all recorded
// or sealed verifies no signature, and loading and relocating the whole
// library was most of its start-up.
struct SignatureFunctions {
    // decltype only takes the type from the header and doesn't evaluate the name, so these members
    // create no link-time reference to the functions.
    decltype(&EVP_PKEY_new_raw_public_key) newKey = nullptr;
    decltype(&EVP_PKEY_free) freeKey = nullptr;
    decltype(&EVP_MD_CTX_new) newContext = nullptr;
    decltype(&EVP_MD_CTX_free) freeContext = nullptr;
    decltype(&EVP_DigestVerifyInit) verifyInit = nullptr;
    decltype(&EVP_DigestVerify) verify = nullptr;
};

// Returns null if the library or one of its functions can't be found. The static is initialised
// once, even with several threads calling, and a failure is kept too: later calls don't try to
// load again.
const SignatureFunctions* signatureFunctions()
{
    static const std::optional<SignatureFunctions> loaded = []() -> std::optional<SignatureFunctions> {
        // Kept loaded for the rest of the process, as a linked library is.
        void* library = ::dlopen(cryptoLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library) return std::nullopt;
        decltype(&OPENSSL_init_crypto) initialise = nullptr;
        SignatureFunctions functions;
        if (!lookUp(library, "OPENSSL_init_crypto", initialise) || !lookUp(library, "EVP_PKEY_new_raw_public_key", functions.newKey)
            || !lookUp(library, "EVP_PKEY_free", functions.freeKey) || !lookUp(library, "EVP_MD_CTX_new", functions.newContext)
            || !lookUp(library, "EVP_MD_CTX_free", functions.freeContext)
            || !lookUp(library, "EVP_DigestVerifyInit", functions.verifyInit)
            || !lookUp(library, "EVP_DigestVerify", functions.verify)) {
            return std::nullopt;
        }
        // Must run before the other functions are used, because OpenSSL initialises itself with
        // its defaults on first use and these options can't undo that.
        if (builtInOnly) (void)initialise(builtInOptions, nullptr);
        return functions;
    }();
    return loaded ? &*loaded : nullptr;
}

} // namespace

void useBuiltInCrypto()
{
    // Set before the probe below, so a library that isn't loaded yet gets the options from
    // signatureFunctions instead. RTLD_NOLOAD makes the probe return null rather than load it, and
    // the dlclose only gives back the reference the probe took.
    builtInOnly = true;
    // Where the library is loaded already (linked, or by an earlier check), at once.
    if (void* library = ::dlopen(cryptoLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        decltype(&OPENSSL_init_crypto) initialise = nullptr;
        if (lookUp(library, "OPENSSL_init_crypto", initialise)) (void)initialise(builtInOptions, nullptr);
        ::dlclose(library);
    }
}

bool verifySignature(const PublicKey& key, std::string_view tag, std::string_view body, const Signature& signature)
{
    // Without the library no signature verifies.
    const SignatureFunctions* openssl = signatureFunctions();
    if (!openssl) return false;
    // A null key here means OpenSSL refused the raw bytes, which counts as a signature that
    // doesn't verify.
    EVP_PKEY* pkey = openssl->newKey(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* context = openssl->newContext();
    // The one-shot verify call takes a single buffer, so tag and body are joined in the order the
    // signing step joins them. The tag keeps a signature over one kind of content from matching
    // another kind.
    std::string message;
    message.reserve(tag.size() + body.size());
    message.append(tag).append(body);
    // The digest argument is null because Ed25519 does its own hashing. Only a result of exactly 1
    // is success, since OpenSSL also reports errors with negative values.
    const bool valid = context && openssl->verifyInit(context, nullptr, nullptr, nullptr, pkey) == 1
        && openssl->verify(context, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
    openssl->freeContext(context);
    openssl->freeKey(pkey);
    return valid;
}

// An anchored signature counts only from a compiled-in anchor that may sign for its team.
std::expected<TrustAnchors::Kind, Error> anchorFor(const std::optional<PublicKey>& key, std::string_view team)
{
    // A missing key means ad-hoc, and no anchor is looked up.
    if (!key) return TrustAnchors::Kind::adhoc;
    const TrustAnchors::Anchor* anchor = TrustAnchors::find(*key);
    if (!anchor) return std::unexpected(Error::untrusted);
    // An anchor with an empty team may sign for any team; otherwise the names must match exactly.
    if (!anchor->team.empty() && anchor->team != team) return std::unexpected(Error::untrusted);
    return anchor->kind;
}

// Works backwards from the end of the file: the footer gives the trailer's length, and that gives
// the place where the code ends. Without the magic the file counts as unsigned; once the magic has
// matched, every failure is malformed, so a damaged signature isn't mistaken for none.
std::expected<Trailer, TrailerState> readTrailer(int fd, std::uint64_t fileSize)
{
    if (fileSize < footerSize) return std::unexpected(TrailerState::absent);
    std::uint8_t footer[footerSize];
    if (!readAt(fd, fileSize - footerSize, footer, footerSize)) return std::unexpected(TrailerState::malformed);
    if (std::memcmp(footer + 8, footerMagic, sizeof footerMagic) != 0) return std::unexpected(TrailerState::absent);
    std::uint64_t trailerLength = 0;
    for (int i = 7; i >= 0; --i) trailerLength = trailerLength << 8 | footer[i];
    // The least length is 16 + 64 + 1 = 81. The upper bounds must be checked before the allocation
    // and the subtraction below: they limit the buffer and keep fileSize - trailerLength from
    // wrapping.
    if (trailerLength < footerSize + signatureSize + 1 || trailerLength > maxTrailer || trailerLength > fileSize) {
        return std::unexpected(TrailerState::malformed);
    }
    // Holds the payload and the signature but not the footer. For a file of 1000 bytes with a
    // trailer of 300, the code is 700 bytes, this buffer 284 and the payload 220.
    std::string bytes(static_cast<std::size_t>(trailerLength - footerSize), '\0');
    if (!readAt(fd, fileSize - trailerLength, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())) {
        return std::unexpected(TrailerState::malformed);
    }
    Trailer trailer;
    trailer.codeLength = fileSize - trailerLength;
    trailer.payload = bytes.substr(0, bytes.size() - signatureSize);
    std::memcpy(trailer.signature.data(), bytes.data() + trailer.payload.size(), signatureSize);

    Reader reader(trailer.payload);
    std::uint8_t version = 0, kind = 0;
    std::uint16_t identifierLength = 0, teamLength = 0;
    std::uint32_t informationLength = 0;
    std::string_view identifier, team, key, hash, information;
    // The order of these reads is the format and must match buildPayload. Each length is read just
    // before the field it measures, and the chain stops at the first failure, so no later field is
    // read from a wrong position.
    if (!reader.integer(version) || version != 1 || !reader.integer(kind) || kind > 1
        || !reader.integer(identifierLength) || !reader.take(identifierLength, identifier)
        || !reader.integer(teamLength) || !reader.take(teamLength, team)
        || !reader.take(32, key) || !reader.take(32, hash)
        || !reader.integer(informationLength) || informationLength > maxInformation
        || !reader.take(informationLength, information) || !reader.done()) {
        return std::unexpected(TrailerState::malformed);
    }
    // The views point into trailer.payload, so their contents are copied into the trailer's own
    // members.
    trailer.identifier = identifier;
    trailer.team = team;
    trailer.information = information;
    std::memcpy(trailer.codeHash.data(), hash.data(), 32);
    if (!validIdentifier(trailer.identifier)) return std::unexpected(TrailerState::malformed);
    const bool zeroKey = std::all_of(key.begin(), key.end(), [](char c) { return c == 0; });
    const bool zeroSignature = std::all_of(trailer.signature.begin(), trailer.signature.end(), [](auto c) { return c == 0; });
    if (kind == 0) {
        // Ad-hoc: no team, no key, no signature.
        if (!trailer.team.empty() || !zeroKey || !zeroSignature) return std::unexpected(TrailerState::malformed);
    } else {
        if (!validTeam(trailer.team) || zeroKey) return std::unexpected(TrailerState::malformed);
        PublicKey publicKey{};
        std::memcpy(publicKey.data(), key.data(), 32);
        // Set only for the anchored kind; later steps tell ad-hoc from anchored by whether this
        // key is present.
        trailer.key = publicKey;
    }
    return trailer;
}

std::expected<std::pair<Trailer, TrustAnchors::Kind>, Error> signedTrailer(int fd, const FileIdentity& file,
                                                                           bool verified)
{
    auto trailer = readTrailer(fd, static_cast<std::uint64_t>(file.size));
    if (!trailer) return std::unexpected(trailer.error() == TrailerState::absent ? Error::notSigned : Error::malformed);
    // Runs before the signature check, so an unknown key is refused without loading OpenSSL's
    // signature functions.
    const auto anchor = anchorFor(trailer->key, trailer->team);
    if (!anchor) return std::unexpected(anchor.error());
    // The payload contains the code hash, so a valid signature covers the code through it.
    if (!verified && trailer->key && !verifySignature(*trailer->key, executableTag, trailer->payload, trailer->signature)) {
        return std::unexpected(Error::badSignature);
    }
    return std::pair{std::move(*trailer), *anchor};
}

std::expected<CodeSigningInformation, Error> informationOf(const Trailer& trailer, TrustAnchors::Kind anchor)
{
    CodeSigningInformation information;
    information.identifier = trailer.identifier;
    information.team = trailer.team;
    information.codeHash = trailer.codeHash;
    information.anchor = anchor;
    // Empty information is allowed and leaves the dictionary at its default; text that doesn't
    // parse makes the trailer malformed.
    if (!trailer.information.empty()) {
        auto dictionary = PropertyList::parseDictionary(trailer.information);
        if (!dictionary) return std::unexpected(Error::malformed);
        information.information = std::move(*dictionary);
    }
    return information;
}

// Checks the trailer first, so the code is hashed only once its signer has been accepted.
// wholeFile is filled before the hash is compared, so it means something only when the call
// succeeds.
std::expected<CodeSigningInformation, Error> validateExecutable(int fd, const FileIdentity& before, CodeHash* wholeFile)
{
    const auto trailer = signedTrailer(fd, before);
    if (!trailer) return std::unexpected(trailer.error());
    const auto hash = hashPrefix(fd, trailer->first.codeLength, static_cast<std::uint64_t>(before.size), wholeFile);
    if (!hash) return std::unexpected(Error::unreadable);
    if (*hash != trailer->first.codeHash) return std::unexpected(Error::modified);
    // Taking the identity again after the reads shows whether the file changed while it was being
    // hashed, in which case the result may describe neither state.
    const auto after = FileIdentity::of(fd);
    if (!after || *after != before) return std::unexpected(Error::changed);
    return informationOf(trailer->first, trailer->second);
}

} // namespace CodeSignature
