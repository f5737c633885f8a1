/*
 * Checks Ed25519 signatures over update feeds and archives. Both paths build a message that opens
 * with their own context string and end in verify, so a signature made for one kind does not hold
 * for the other. A feed is checked in memory and its signed part returned; an archive is first
 * reduced by digestFile to a hash and a length, which archiveMessage lays out as the signed bytes.
 */
#include "platform/UpdateSignature.h"

#include "common/Crypto.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace UpdateSignature {

bool verify(std::string_view message, const Signature& signature, const PublicKey& key)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The null checks come first because the later calls use both objects. No digest is named,
    // since Ed25519 hashes internally and OpenSSL offers it only as a one-shot call over the whole
    // message.
    return pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1
        && EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size())
        == 1;
}

std::optional<Signature> decodeSignature(std::string_view text)
{
    auto bytes = Crypto::base64urlDecode(text);
    // Anything but exactly 64 decoded bytes is refused, which also keeps the copy below within the
    // array.
    if (!bytes || bytes->size() != Signature{}.size()) return std::nullopt;
    Signature signature{};
    std::copy(bytes->begin(), bytes->end(), signature.begin());
    return signature;
}

std::expected<std::string_view, Error> verifiedFeed(std::string_view signedFeed, const PublicKey& key)
{
    // The line is the last one: find its start after the feed's final newline.
    if (signedFeed.size() < feedLineSuffix.size() || !signedFeed.ends_with(feedLineSuffix))
        return std::unexpected(Error::unsigned_);
    const std::string_view withoutSuffix = signedFeed.substr(0, signedFeed.size() - feedLineSuffix.size());
    const std::size_t lineStart = withoutSuffix.rfind('\n');
    // Without an earlier newline the signature line is the entire input, so it starts at 0 and the
    // body is empty.
    const std::size_t start = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    const std::string_view line = withoutSuffix.substr(start);
    if (!line.starts_with(feedLinePrefix)) return std::unexpected(Error::unsigned_);
    auto signature = decodeSignature(line.substr(feedLinePrefix.size()));
    if (!signature) return std::unexpected(Error::unsigned_);
    // The body keeps the newline before the signature line, as that byte is signed too. It is a
    // view into `signedFeed`, so the caller's buffer must outlive the result.
    const std::string_view body = signedFeed.substr(0, start);
    std::string message(feedContext);
    message.append(body);
    if (!verify(message, *signature, key)) return std::unexpected(Error::badSignature);
    return body;
}

// Reads from the descriptor's current offset to the end without rewinding or closing it, so the
// caller must position it at the start, and again before a second pass.
std::expected<FileDigest, Error> digestFile(int fd, std::uint64_t maxBytes)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(Error::unreadable);
    std::vector<unsigned char> buffer(1 << 20);
    FileDigest digest;
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        // A signal may interrupt the read before any data arrives; that is retried, not reported
        // as a failure.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(Error::unreadable);
        if (count == 0) break;
        digest.length += static_cast<std::uint64_t>(count);
        if (digest.length > maxBytes) return std::unexpected(Error::tooLarge);
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1)
            return std::unexpected(Error::unreadable);
    }
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.sha256.data(), &size) != 1 || size != digest.sha256.size())
        return std::unexpected(Error::unreadable);
    return digest;
}

std::string archiveMessage(const FileDigest& digest)
{
    std::string message(archiveContext);
    message.append(reinterpret_cast<const char*>(digest.sha256.data()), digest.sha256.size());
    // Lowest byte first, on any host: a length of 258 (0x0102) appends 02, 01 and then six zero
    // bytes.
    for (int shift = 0; shift < 64; shift += 8) message.push_back(static_cast<char>((digest.length >> shift) & 0xff));
    return message;
}

std::expected<void, Error> verifyArchive(int fd, std::uint64_t length, const Signature& signature,
                                         const PublicKey& key)
{
    // The expected length doubles as the cap. For 1000 expected bytes, a longer file stops with
    // tooLarge once the count passes 1000, while one of 999 is read to its end and fails the
    // comparison below as badSignature.
    auto digest = digestFile(fd, length);
    if (!digest) return std::unexpected(digest.error());
    if (digest->length != length) return std::unexpected(Error::badSignature);
    if (!verify(archiveMessage(*digest), signature, key)) return std::unexpected(Error::badSignature);
    return {};
}

} // namespace UpdateSignature
