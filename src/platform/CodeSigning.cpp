/*
 * Writes signatures that the trailer and manifest readers can check. For an executable it hashes
 * the code, builds a payload around the hash, signs that, and replaces the file with the code
 * followed by the new trailer. For a bundle it signs nested bundles by recursion, then lists the
 * tree in a text manifest and ends that with a signature line. Both paths sign a tag followed by
 * the content, and without a key they keep the same layout with an ad-hoc marker in place of the
 * signature. Finished output is moved into place by a rename, so a failed write leaves the earlier
 * file under its name.
 */
#include "platform/CodeSigning.h"

#include "platform/CodeSignatureManifest.h"

#include "common/Crypto.h"
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace CodeSignature {

// Owns the OpenSSL key and keeps its type out of the header. Freeing a null key does nothing, so
// an Impl whose load failed can be destroyed as well.
struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, std::array<std::uint8_t, 32> publicKey)
    : impl_(std::move(impl)), publicKey_(publicKey) {}
// The moves and the destructor are defaulted here rather than in the header because unique_ptr
// needs the complete Impl to delete it.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::expected<SigningKey, Error> SigningKey::load(const std::string& pemPath)
{
    // The e in the mode closes the file on exec, so a child process doesn't inherit the open key
    // file.
    std::FILE* file = std::fopen(pemPath.c_str(), "rbe");
    if (!file) return std::unexpected(Error::badKey);
    auto impl = std::make_unique<Impl>();
    // impl owns the key from here on, so the early returns below release it. With no callback
    // given, OpenSSL asks at the terminal for the passphrase of an encrypted key.
    impl->key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!impl->key || EVP_PKEY_get_base_id(impl->key) != EVP_PKEY_ED25519) return std::unexpected(Error::badKey);
    std::array<std::uint8_t, 32> publicKey{};
    std::size_t size = publicKey.size();
    // size goes in as the room available and comes back as the length written; anything but 32 is
    // refused.
    if (EVP_PKEY_get_raw_public_key(impl->key, publicKey.data(), &size) != 1 || size != publicKey.size()) {
        return std::unexpected(Error::badKey);
    }
    return SigningKey(std::move(impl), publicKey);
}

// Signs the message exactly as given; sign() is what puts the tag in front. Any OpenSSL failure,
// even a failed context allocation, is reported as badKey.
std::expected<std::array<std::uint8_t, 64>, Error> signMessage(const SigningKey& key, std::string_view message)
{
    std::array<std::uint8_t, 64> signature{};
    std::size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key.impl_->key) == 1
        && EVP_DigestSign(context, signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1
        && size == signature.size();
    EVP_MD_CTX_free(context);
    if (!ok) return std::unexpected(Error::badKey);
    return signature;
}

namespace {

constexpr std::size_t copyChunk = 1 << 20;

// Must join tag and body just as verifySignature does, or no signature made here would verify.
std::expected<Signature, Error> sign(const SigningKey& key, std::string_view tag, std::string_view body)
{
    std::string message;
    message.append(tag).append(body);
    return signMessage(key, message);
}

// Writes the fields in the order readTrailer reads them. An ad-hoc payload with a 10-byte
// identifier and no information takes 1 + 1 + 2 + 10 + 2 + 32 + 32 + 4 = 84 bytes. The casts would
// cut an oversized length silently, so the caller validates the identity first.
std::string buildPayload(const Identity& identity, const std::optional<PublicKey>& key, const CodeHash& hash)
{
    std::string payload;
    putInteger<std::uint8_t>(payload, 1);
    putInteger<std::uint8_t>(payload, key ? 1 : 0);
    putInteger<std::uint16_t>(payload, static_cast<std::uint16_t>(identity.identifier.size()));
    payload += identity.identifier;
    // An ad-hoc payload leaves the team out even if the identity names one, because readTrailer
    // rejects an ad-hoc trailer with a team.
    const std::string team = key ? identity.team : std::string();
    putInteger<std::uint16_t>(payload, static_cast<std::uint16_t>(team.size()));
    payload += team;
    if (key) payload.append(reinterpret_cast<const char*>(key->data()), key->size());
    else payload.append(32, '\0');
    payload.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    putInteger<std::uint32_t>(payload, static_cast<std::uint32_t>(identity.informationXml.size()));
    payload += identity.informationXml;
    return payload;
}

// Copies the code and appends the trailer to a temporary, then renames it over path. sourceFd
// still refers to the old file after the rename, so signing a file in place works.
std::expected<void, Error> writeReplacing(const std::string& path, int sourceFd, std::uint64_t codeLength,
                                          std::string_view trailer, mode_t mode)
{
    const auto slash = path.rfind('/');
    // The temporary goes in the target's own directory because rename can't cross file systems.
    // "/opt/tool" gives "/opt/.tool.signing-XXXXXX", a bare "tool" uses "." and "/tool" uses "/".
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = directory + "/." + base + ".signing-XXXXXX";
    // mkostemp replaces the X's inside temporary, so the rename and unlink below use the real
    // name.
    UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out) return std::unexpected(Error::writeFailed);
    bool ok = true;
    std::vector<std::uint8_t> buffer(copyChunk);
    std::uint64_t offset = 0;
    const auto writeAll = [&](const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t count = ::write(out.get(), data, size);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            data += count;
            size -= static_cast<std::size_t>(count);
        }
        return true;
    };
    while (ok && offset < codeLength) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(codeLength - offset, buffer.size()));
        ok = readAt(sourceFd, offset, buffer.data(), size) && writeAll(buffer.data(), size);
        offset += size;
    }
    ok = ok && writeAll(reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size());
    // mkostemp creates the file for its owner only, so the original mode is put back. It comes
    // after the writes, which can clear set-user-ID bits, and before the rename, so the file never
    // appears under its final name with the wrong mode.
    ok = ok && ::fchmod(out.get(), mode & 07777) == 0;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return std::unexpected(Error::writeFailed);
    }
    return {};
}

} // namespace

std::expected<void, Error> signExecutable(const std::string& path, const Identity& identity, const SigningKey* key)
{
    if (!validIdentifier(identity.identifier)) return std::unexpected(Error::malformed);
    if (key && !validTeam(identity.team)) return std::unexpected(Error::malformed);
    if (identity.informationXml.size() > maxInformation) return std::unexpected(Error::malformed);
    // Parsed only to check it: informationOf would later refuse an executable whose information
    // doesn't parse.
    if (!identity.informationXml.empty() && !PropertyList::parseDictionary(identity.informationXml)) {
        return std::unexpected(Error::malformed);
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::unexpected(Error::unreadable);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // A previous signature is replaced, not signed over.
    const auto previous = readTrailer(fd.get(), size);
    // With a malformed trailer the end of the code is unknown, so signing stops. An absent one
    // means the whole file is code.
    if (!previous && previous.error() == TrailerState::malformed) return std::unexpected(Error::malformed);
    const std::uint64_t codeLength = previous ? previous->codeLength : size;
    const auto hash = hashPrefix(fd.get(), codeLength);
    if (!hash) return std::unexpected(Error::unreadable);
    std::optional<PublicKey> publicKey;
    if (key) publicKey = key->publicKey();
    std::string trailer = buildPayload(identity, publicKey, *hash);
    if (key) {
        const auto signature = sign(*key, executableTag, trailer);
        if (!signature) return std::unexpected(signature.error());
        trailer.append(reinterpret_cast<const char*>(signature->data()), signature->size());
    } else {
        // Fills the signature's place with zeros, as readTrailer requires for ad-hoc, and keeps
        // the layout the same for both kinds.
        trailer.append(signatureSize, '\0');
    }
    // The size is taken before these bytes are appended, so adding footerSize counts the length
    // field and the magic too. An 84-byte payload gives 84 + 64 + 16 = 164.
    putInteger<std::uint64_t>(trailer, trailer.size() + footerSize);
    trailer.append(footerMagic, sizeof footerMagic);
    return writeReplacing(path, fd.get(), codeLength, trailer, status.st_mode);
}

std::expected<void, Error> signBundle(const std::string& bundlePath, const std::string& team, const SigningKey* key)
{
    if (key && !validTeam(team)) return std::unexpected(Error::malformed);
    UniqueFd bundle(::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!bundle) return std::unexpected(Error::unreadable);
    const auto information = bundleInformation(bundle.get(), nullptr);
    if (!information) return std::unexpected(information.error());
    const auto identifier = PropertyList::text(*information, "CFBundleIdentifier");
    if (!identifier || !validIdentifier(*identifier)) return std::unexpected(Error::malformed);

    // Nested bundles first: their manifests become part of this one.
    {
        // This first walk serves only to find the nested bundles. The entries for the manifest
        // come from a second walk, made after the nested manifests have been written.
        Walk probe;
        walkTree(bundle.get(), false, probe);
        if (probe.failed) return std::unexpected(probe.error);
        for (const std::string& nested : probe.nestedBundles) {
            // Nested bundles get the same team and key. A failure stops the whole signing, but
            // bundles signed before it keep their new manifests.
            const auto signedNested = signBundle(bundlePath + "/" + nested, team, key);
            if (!signedNested) return signedNested;
        }
    }
    Walk walk;
    walkTree(bundle.get(), true, walk);
    if (walk.failed) return std::unexpected(walk.error);
    sortByPath(walk.entries);

    std::optional<PublicKey> publicKey;
    if (key) publicKey = key->publicKey();
    const std::string body = manifestBody(*identifier, team, publicKey, walk.entries);
    std::string text = body;
    if (key) {
        // The signature covers the body alone; its own line is added afterwards and isn't part of
        // what was signed.
        const auto signature = sign(*key, bundleTag, body);
        if (!signature) return std::unexpected(signature.error());
        text += "signature " + Crypto::hex(*signature) + "\n";
    } else {
        text += "signature adhoc\n";
    }
    UniqueFd contents(::openat(bundle.get(), "Contents", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!contents) return std::unexpected(Error::unreadable);
    // An existing entry is fine, as when signing again; the open below still fails unless it is a
    // real directory and not a symbolic link.
    if (::mkdirat(contents.get(), manifestDirectory, 0755) != 0 && errno != EEXIST) return std::unexpected(Error::writeFailed);
    UniqueFd directory(::openat(contents.get(), manifestDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!directory) return std::unexpected(Error::writeFailed);
    const std::string temporary = std::string(manifestName) + ".tmp";
    // O_TRUNC clears what an interrupted run may have left under this name.
    UniqueFd out(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) return std::unexpected(Error::writeFailed);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t count = ::write(out.get(), rest.data(), rest.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::unexpected(Error::writeFailed);
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    // Both names are in the same directory, so the rename swaps the finished manifest in at once
    // and a reader finds either the old text or the new one.
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), manifestName) != 0) {
        return std::unexpected(Error::writeFailed);
    }
    return {};
}

} // namespace CodeSignature
