// SHA-256 through OpenSSL's own block function: its one-call form goes
// through an algorithm fetch, and so would link (or load) all of OpenSSL's
// providers into a program that needs only this digest.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "common/Crypto.h"

#include <openssl/sha.h>

#include <sys/random.h>

#include <cerrno>

namespace Crypto {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
// A character's place here is its six-bit value, so urlValue must keep the same order: 'A' is 0,
// 'a' 26, '0' 52, '-' 62 and '_' 63.
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Works out the place in urlAlphabet by ranges. Anything outside it gives -1, which includes the
// '=' of padding and the '+' and '/' of plain base64.
int urlValue(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

} // namespace

Digest sha256(std::span<const std::uint8_t> bytes)
{
    Digest digest{};
    SHA256_CTX context{};
    SHA256_Init(&context);
    SHA256_Update(&context, bytes.data(), bytes.size());
    SHA256_Final(digest.data(), &context);
    return digest;
}

Digest sha256(std::string_view bytes)
{
    // The span of bytes selects the other overload, so this call does not recurse.
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(hexDigits[b >> 4]);
        out.push_back(hexDigits[b & 0x0F]);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes)
{
    return hex(sha256(bytes));
}

std::optional<std::vector<std::uint8_t>> randomBytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // The kernel may hand over fewer bytes than asked, so each call continues after what is
        // already filled. A count of 0 skips the loop and gives an empty vector, not an absent
        // one.
        const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::optional<std::string> randomHex(std::size_t count)
{
    auto bytes = randomBytes(count);
    if (!bytes) return std::nullopt;
    return hex(*bytes);
}

std::string base64url(std::span<const std::uint8_t> bytes)
{
    std::string out;
    // Four characters for three bytes, rounded up: 1 byte needs 2, 2 need 3, 3 need 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut from the top into four groups of six: "Man" is 0x4D616E,
        // giving 19, 22, 5, 46, or "TWFu".
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(urlAlphabet[(n >> 18) & 63]);
        out.push_back(urlAlphabet[(n >> 12) & 63]);
        out.push_back(urlAlphabet[(n >> 6) & 63]);
        out.push_back(urlAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // The last group is filled up with zero bits: a lone 0xFF gives 63 and 48, written "_w". The
    // decoder relies on those bits being zero.
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(urlAlphabet[(n >> 18) & 63]);
        out.push_back(urlAlphabet[(n >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(urlAlphabet[(n >> 18) & 63]);
        out.push_back(urlAlphabet[(n >> 12) & 63]);
        out.push_back(urlAlphabet[(n >> 6) & 63]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64urlDecode(std::string_view text)
{
    // A single character after whole groups of four carries six bits, too few for a byte, so no
    // encoding has this length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = urlValue(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Over four characters the waiting bits go 6, 12, 10, 8, and each time a byte is taken 4,
        // 2, 0 remain. Older bits drift off the top of the unsigned buffer without affecting the
        // bytes taken.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    // Encoding the result again holds the header's promise as a whole, whatever the checks above
    // let through.
    if (base64url(out) != text) return std::nullopt;
    return out;
}

std::optional<std::string> uuidText()
{
    auto bytes = randomBytes(16);
    if (!bytes) return std::nullopt;
    auto& b = *bytes;
    // The high half of byte 6 becomes the version digit 4. The top two bits of byte 8 become 10,
    // so the fourth group starts with 8, 9, a or b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string h = hex(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {

// Judges only length, dashes and digits; the version and variant bits set by uuidText are not
// looked at.
bool uuidForm(std::string_view text, bool upperAllowed)
{
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upperAllowed && c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isLowercaseUuid(std::string_view text) { return uuidForm(text, false); }

bool isUuid(std::string_view text) { return uuidForm(text, true); }

} // namespace Crypto
