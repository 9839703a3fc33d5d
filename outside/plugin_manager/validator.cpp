/*
 * Checks a file against a detached signature kept beside it as the same path plus ".sig", using a
 * PEM public key named in a JSON settings file. LoadValidatorSettings fills in the key path and
 * the unsigned-file switch, and falls back to defaults when the settings file is missing or
 * malformed. ValidateFile and ValidateDigest both go through Verify, which reads the signature and
 * loads the key, then hands both to a callback that does the check. ValidateFile streams the
 * file's bytes through a SHA-256 digest-verify, while ValidateDigest checks a SHA-256 digest the
 * caller already computed.
 */
#include "outside/plugin_manager/validator.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/opened_file.h"
#include "platform/paths.h"

namespace zelko::shared::plugin {

namespace {

// A detached signature is a few hundred bytes; anything larger is not one.
constexpr size_t kMaxSignatureBytes = 64 * 1024;
// Each read while a file is digested takes at most this many bytes, so memory use stays at one
// window whatever the file's size.
constexpr size_t kVerifyWindowBytes = 64 * 1024;

// Deleters for unique_ptr, so each OpenSSL object is freed on every return path of the callbacks
// and of Verify.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

ValidatorSettings LoadValidatorSettings(const std::filesystem::path& config_folder) {
    ValidatorSettings settings;
    // The default key path is set before the settings file is read, so every early return below
    // still names a key inside the configuration folder.
    settings.public_key_file = config_folder / kDefaultPublicKeyFileName;
    std::ifstream in(config_folder / kValidatorConfigFileName, std::ios::binary);
    if (!in) return settings;
    // A damaged settings file must not open the door: its values are used only when well-typed.
    auto document = nlohmann::json::parse(in, nullptr, false);
    // With exceptions turned off, bad JSON parses to a discarded value, which is not an object, so
    // the defaults are returned.
    if (!document.is_object()) return settings;
    if (auto key = document.find("public_key"); key != document.end() && key->is_string()) {
        // A relative name is joined under the configuration folder; std::filesystem's operator/
        // keeps an absolute right-hand path as it is.
        settings.public_key_file = config_folder / std::filesystem::path(key->get<std::string>());
    }
    if (auto unsigned_files = document.find("accept_unsigned");
        unsigned_files != document.end() && unsigned_files->is_boolean()) {
        settings.accept_unsigned = unsigned_files->get<bool>();
    }
    return settings;
}

Validator::Validator()
    : Validator(LoadValidatorSettings(platform::ExecutablePath().parent_path() / "Configuration Files")) {}

Validator::Validator(ValidatorSettings settings) : settings_(std::move(settings)) {}

int32_t Validator::ValidateFile(const char* path) {
    if (path == nullptr) return kValidationNoFile;
    // Opened once, and digested window by window: an installer may be large, and a pipe at its path
    // must not hold the check.
    const auto file = platform::OpenedFile::Open(path);
    if (!file) return kValidationNoFile;
    // This flag carries a read failure seen inside the callback back out, so the call reports
    // kValidationNoFile for it.
    bool read = true;
    const int32_t result = Verify(path, [&](EVP_PKEY* key, const std::vector<unsigned char>& signature) {
        std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
        if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
            return kValidationNoKey;
        }
        std::vector<unsigned char> window(kVerifyWindowBytes);
        for (uint64_t offset = 0;;) {
            const auto got = file->ReadAt(offset, window.data(), window.size());
            if (!got) {
                read = false;
                return kValidationNoFile;
            }
            // A read of zero bytes marks the end of the file; the offset advances by the bytes
            // actually read, so short reads are followed by further reads rather than lost.
            if (*got == 0) break;
            if (EVP_DigestVerifyUpdate(context.get(), window.data(), *got) != 1) {
                return kValidationBadSignature;
            }
            offset += *got;
        }
        // Only a return of 1 means the signature matches the digest of every byte fed in; 0 and
        // negative errors both map to kValidationBadSignature.
        const int verified = EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size());
        return verified == 1 ? kValidationOk : kValidationBadSignature;
    });
    return read ? result : kValidationNoFile;
}

int32_t Validator::ValidateDigest(const std::filesystem::path& path, const std::string& sha256) {
    return Verify(path, [&](EVP_PKEY* key, const std::vector<unsigned char>& signature) {
        // What a digest-and-sign of the bytes signed: the SHA-256 digest, verified as such.
        std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new(key, nullptr));
        if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
            return kValidationNoKey;
        }
        // sha256 must hold the raw 32-byte digest, not its 64-character hex text; any other length
        // is refused before OpenSSL sees it.
        if (sha256.size() != static_cast<size_t>(EVP_MD_get_size(EVP_sha256()))) {
            return kValidationBadSignature;
        }
        const int verified =
            EVP_PKEY_verify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(sha256.data()), sha256.size());
        return verified == 1 ? kValidationOk : kValidationBadSignature;
    });
}

int32_t Validator::Verify(
    const std::filesystem::path& path,
    const std::function<int32_t(EVP_PKEY*, const std::vector<unsigned char>&)>& verify) {
    // For example, "/plugins/a.zip" gives "/plugins/a.zip.sig".
    const std::filesystem::path signature_file = path.string() + ".sig";
    platform::OpenedFile::Failure failure = platform::OpenedFile::Failure::Missing;
    const auto opened = platform::OpenedFile::Open(signature_file, &failure);
    // Only a signature file that is missing counts as unsigned; one that exists but cannot be
    // opened falls through to kValidationBadSignature, so accept_unsigned never lets it pass.
    if (!opened && failure == platform::OpenedFile::Failure::Missing) {
        return settings_.accept_unsigned ? kValidationOk : kValidationUnsigned;
    }
    std::vector<unsigned char> signature;
    // An empty signature file, or one ReadAll rejects under the kMaxSignatureBytes limit, counts
    // as a bad signature.
    if (!opened || !opened->ReadAll(signature, kMaxSignatureBytes) || signature.empty()) {
        return kValidationBadSignature;
    }

    std::unique_ptr<EVP_PKEY, KeyFree> key;
    // The key file is opened again on each check, so a replaced key file is used by the next call.
    if (std::FILE* file = std::fopen(settings_.public_key_file.c_str(), "rbe")) {
        key.reset(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    // The signature is looked for before the key, so a file without a signature reports
    // kValidationUnsigned even when no key is configured.
    if (!key) return kValidationNoKey;
    return verify(key.get(), signature);
}

}  // namespace zelko::shared::plugin
