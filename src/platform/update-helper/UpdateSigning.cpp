/*
 * Signs update feeds and archives with an Ed25519 key that is read from its PEM file anew for each
 * signature. signFeed() and signArchive() build the message to sign, pass it to sign() and encode
 * the result as text. A failure at any step gives an empty optional without its cause.
 */
#include "platform/update-helper/UpdateSigning.h"

#include "common/Crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace UpdateSigning {

std::optional<UpdateSignature::Signature> sign(const std::string& pemKeyPath, std::string_view message)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pemKeyPath.c_str(), "rbe"), std::fclose);
    if (!file) return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    UpdateSignature::Signature signature{};
    // Goes in as the room available and comes back as the length written, which must fill the
    // signature exactly.
    std::size_t size = signature.size();
    // The order guards the calls: key and context are tested before use. Ed25519 takes no separate
    // digest, hence the null digest argument.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 || !context
        || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size())
            != 1
        || size != signature.size())
        return std::nullopt;
    return signature;
}

std::optional<std::string> signFeed(const std::string& pemKeyPath, std::string body)
{
    // Added before signing, so the signature covers the newline too.
    if (!body.empty() && body.back() != '\n') body.push_back('\n');
    // The context is signed but not returned, so a verifier has to put it in front of the body
    // again.
    const auto signature = sign(pemKeyPath, std::string(UpdateSignature::feedContext) + body);
    if (!signature) return std::nullopt;
    return body + std::string(UpdateSignature::feedLinePrefix) + Crypto::base64url(*signature)
        + std::string(UpdateSignature::feedLineSuffix);
}

std::optional<SignedArchive> signArchive(const std::string& pemKeyPath, const std::string& archivePath)
{
    const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto digest = UpdateSignature::digestFile(fd, ~0ull);
    ::close(fd);
    if (!digest) return std::nullopt;
    const auto signature = sign(pemKeyPath, UpdateSignature::archiveMessage(*digest));
    if (!signature) return std::nullopt;
    return SignedArchive{digest->length, Crypto::base64url(*signature)};
}

} // namespace UpdateSigning
