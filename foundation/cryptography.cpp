/*
 * Encrypts and decrypts text with AES-256 in CBC mode through OpenSSL's EVP interface, keyed by
 * the SHA-256 digest of the password. Encrypt emits a fresh random 16-byte IV followed by the
 * ciphertext, and Decrypt expects exactly that layout, taking the IV from the first 16 bytes. Each
 * call builds its own cipher context, which the unique_ptr frees on every exit, thrown errors
 * included. Sha256Hex returns the same kind of digest as lowercase hex text.
 */
#include "foundation/cryptography.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace zelko::plenar::crypto {

namespace {
constexpr size_t kIvSize = 16;
constexpr size_t kBlockSize = 16;

using Key = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// The same password always yields the same 32-byte key, so text encrypted by one instance decrypts
// with any other instance holding that password.
Key KeyOf(const std::string& password) {
    Key key{};
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key.data());
    return key;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// The EVP calls take int lengths; larger inputs would be cut silently.
void CheckLength(size_t size) {
    if (size > static_cast<size_t>(std::numeric_limits<int>::max() - 2 * kBlockSize)) {
        throw std::length_error("Data too large to encrypt");
    }
}

CipherContext NewContext() {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("Failed to create new EVP_CIPHER_CTX");
    return ctx;
}
}  // namespace

Cryptography::Cryptography(std::string password) : _password(std::move(password)) {}

std::vector<unsigned char> Cryptography::Encrypt(const std::string& plain) const {
    CheckLength(plain.size());
    std::array<unsigned char, kIvSize> iv{};
    // A predictable IV would leak equal prefixes between files, so a failed draw is an error.
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw std::runtime_error("Failed to generate random IV");
    }
    const Key key = KeyOf(_password);
    CipherContext ctx = NewContext();

    // Sized for the IV, the input and one block of padding, since EVP's default padding adds 1 to
    // 16 bytes. A 20-byte text ends as 16 + 32 = 48 bytes, and an empty text still gives 16 + 16.
    std::vector<unsigned char> out(plain.size() + kIvSize + kBlockSize, 0);
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
        throw std::runtime_error("Failed to initialize encryption");
    }
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + kIvSize, &written,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
        throw std::runtime_error("Failed to encrypt data");
    }
    int final_written = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kIvSize + written, &final_written) != 1) {
        throw std::runtime_error("Failed to finalize encryption");
    }
    // The IV is copied to the front only after encryption succeeded. The resize drops the unused
    // tail of the padding block.
    std::memcpy(out.data(), iv.data(), kIvSize);
    out.resize(kIvSize + written + final_written);
    return out;
}

std::string Cryptography::Decrypt(const std::vector<unsigned char>& data) const {
    // A buffer of exactly 16 bytes passes this check but holds no cipher block, so the final step
    // fails on it.
    if (data.size() < kIvSize) throw std::invalid_argument("Buffer is too small");
    CheckLength(data.size());
    const Key key = KeyOf(_password);
    CipherContext ctx = NewContext();

    const size_t cipher_size = data.size() - kIvSize;
    // One spare block: the cipher may write up to a block beyond its input on partial data.
    std::string out(cipher_size + kBlockSize, '\0');
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), data.data()) != 1) {
        throw std::runtime_error("Failed to initialize decryption");
    }
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out_bytes, &written, data.data() + kIvSize,
                          static_cast<int>(cipher_size)) != 1) {
        throw std::runtime_error("Failed to decrypt data");
    }
    int final_written = 0;
    // The final step checks the padding, so a wrong password or damaged data normally fails here.
    // A wrong key can still now and then leave padding that looks valid and return meaningless
    // text.
    if (EVP_DecryptFinal_ex(ctx.get(), out_bytes + written, &final_written) != 1) {
        throw std::runtime_error("Failed to finalize decryption");
    }
    // Drops the spare block and the padding bytes.
    out.resize(static_cast<size_t>(written + final_written));
    return out;
}

std::string Sha256Hex(const std::string& text) {
    Key digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        // Writes the high nibble first, so the byte 0xa5 becomes a5 and the result is always 64
        // characters.
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return hex;
}

}  // namespace zelko::plenar::crypto
