/*
 * Reads and writes the agent's JSON documents on disk: plain files, configuration files that fall
 * back to built-in defaults, and files encrypted by crypto::Cryptography over a zlib-compressed
 * dump. LoadConfigFile goes through LoadJsonFile and, on any failure, logs through LogLoadFailure
 * and parses the default text found by file name and variant. Encrypted loading reads every byte,
 * decrypts, inflates under a 64 MiB cap and parses. Saving deflates, encrypts and hands the bytes
 * to platform::ReplaceFileContent. Plain saves report file errors as SayFailure records keyed
 * "open <folder>" and "write <folder>", which SayFolderWritten ends after a successful write.
 */
#include "foundation/utils_files.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "platform/agent_folder.h"
#include "platform/file_replace.h"
#include "platform/paths.h"

namespace zelko::plenar::agent::Utils {

namespace fs = std::filesystem;

namespace {

// Fixed password that LoadWinEventsConfig hands to crypto::Cryptography for the win-events file.
constexpr const char* kWinEventsPassword = "Tq7vR2mXc9LpW4sJd0HbN6yKf3GzA8eUo1iVw5QnZtE=";

// Raises when the path is absent or its existence cannot be tested.
void RequireExisting(const fs::path& path) {
    std::error_code ec;
    // The error_code overload keeps a failed test apart from plain absence: the first raises
    // filesystem_error carrying the path, the second runtime_error.
    bool exists = fs::exists(path, ec);
    if (ec) throw fs::filesystem_error("exists", path, ec);
    if (!exists) throw std::runtime_error("file doesn't not exist " + path.string());
}

// The retry and scheduler documents are optional: absent, they are their defaults and nothing failed.
void LogLoadFailure(const std::string& path_text, bool absent, const std::exception_ptr& failure) {
    // Optional documents are recognized by their file name anywhere in the path text, so any path
    // containing either name counts.
    const bool optional = path_text.find("zelko-retries-config.json") != std::string::npos ||
                          path_text.find("zelko-scheduler-config.json") != std::string::npos;
    // An absent optional file is expected: one debug line, no warning.
    if (optional && absent) {
        LOG_DEBUG << path_text << " loading defaults.";
        return;
    }
    auto error = error::ErrorFromException(failure, "common");
    if (optional) {
        // Its reason too: at the default log level the debug lines below are not written, and a
        // document edited by hand is read by nothing else that would say what is wrong with it.
        LOG_WARNING << "Failed on misc config: " << path_text << ": " << error.what();
        LOG_DEBUG << path_text << " loading defaults.";
    } else {
        // A required file that fails, absent or not, is logged as an error but still falls back to
        // defaults. In every branch but the absent optional one, the reason goes to debug.
        LOG_ERROR << "Failed to load config: " << path_text << " loading defaults.";
    }
    LOG_DEBUG << " due to " << error::ErrorToString(error);
}

// Paths may come in Windows form, so both separators count.
std::string FileNamePart(const std::string& path) {
    // For "C:\cfg\a.json" the last backslash gives "a.json"; a path with no separator comes back
    // whole.
    auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Far above any document the agent keeps, yet a few kilobytes of compressed data could otherwise
// inflate to gigabytes.
constexpr size_t kMaxEncryptedJsonBytes = size_t{64} * 1024 * 1024;

// A type of its own, so LoadEncryptedJsonFile can log and rewrap only the size refusal and let
// every other decryption or inflation failure pass unchanged.
struct InflatedTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Inflates a whole zlib stream of at most limit bytes; damaged or cut data, or more, raises.
std::string Inflate(const std::string& compressed, size_t limit) {
    // The zero-initialized stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::runtime_error("Failed to decompress data");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());

    std::string text;
    // Output comes in 64 KiB chunks appended one by one, so memory grows only with the output.
    std::vector<char> chunk(64 * 1024);
    int result = Z_OK;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        result = inflate(&stream, Z_NO_FLUSH);
        // Any other code ends the loop with result not Z_STREAM_END, which the check after
        // inflateEnd turns into a throw. Input that runs out before the stream end shows up this
        // way, as Z_BUF_ERROR once no progress is possible.
        if (result != Z_OK && result != Z_STREAM_END) break;
        const size_t produced = chunk.size() - stream.avail_out;
        // Written as produced > limit - size rather than size + produced > limit. text.size()
        // never exceeds limit here, so the subtraction cannot wrap. Example: with text at limit -
        // 10 bytes, a chunk of 11 bytes throws.
        if (produced > limit - text.size()) {
            // zlib's state is released before throwing; the normal path releases it below.
            inflateEnd(&stream);
            throw InflatedTooLarge("Decompressed data exceeds " + std::to_string(limit) + " bytes");
        }
        text.append(chunk.data(), produced);
    } while (result != Z_STREAM_END);
    inflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("Failed to decompress data");
    return text;
}

std::string Deflate(const std::string& text) {
    // compressBound is the largest size compress can produce, so the buffer suffices; compress
    // then sets size to the real length, which resize keeps.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string compressed(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
                 reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())) != Z_OK) {
        throw std::runtime_error("Failed to compress data");
    }
    compressed.resize(size);
    return compressed;
}

}  // namespace

fs::path GetExecutableFilePath() { return platform::ExecutablePath(); }

fs::path GetExecutableDirectory() {
    const fs::path agent = platform::AgentFolder();
    // An empty folder is passed on as empty, the header's "cannot be found".
    if (agent.empty()) return {};
    std::error_code ec;
    fs::path folder = fs::absolute(agent, ec);
    // If making the folder absolute fails, it is returned as the platform gave it rather than
    // empty.
    return ec ? agent : folder;
}

std::string ExpandEnvironment(const std::string& text) { return platform::ExpandEnvironmentStrings(text); }

nlohmann::json LoadJsonFile(const fs::path& path) {
    // The existence test comes first, so a missing file raises its own message rather than an open
    // failure.
    RequireExisting(path);
    std::ifstream in(path);
    // A file that cannot be opened is said as such, not as an empty text that fails to parse.
    if (!in.is_open()) {
        // errno is saved at once, before building the message could change it.
        const int error = errno;
        throw std::runtime_error("cannot read " + path.string() + ": " +
                                 std::generic_category().message(error));
    }
    // Invalid or trailing text raises nlohmann's parse_error, which is not caught here.
    nlohmann::json document = nlohmann::json::parse(in);
    LOG_VERBOSE << "Json loaded: " << document.dump();
    return document;
}

void SaveJsonFile(const fs::path& path, const nlohmann::json& document) {
    // dump raises a type_error on a string that is not valid UTF-8, before any file is touched.
    const std::string text = document.dump();
    LOG_DEBUG << path.string() << " is updated with " << text;
    // A full disk fails every write in the folder: said as it starts, ends and once an interval between.
    const std::string folder = path.parent_path().string();
    // A success ends both folder records. Each failure kind reports under its own key, so an open
    // failure neither starts nor ends a write failure.
    switch (platform::ReplaceFileContent(path, text)) {
        case platform::FileReplace::Ok:
            SayFolderWritten(path.parent_path());
            break;
        case platform::FileReplace::OpenFailed:
            SayFailure("open " + folder, logging::error, path.string() + " File could not be open.");
            break;
        case platform::FileReplace::WriteFailed:
            SayFailure("write " + folder, logging::error, path.string() + " File could not be written.");
            break;
    }
}


nlohmann::json LoadConfigFile(const fs::path& path, bool use_variant, const std::string& variant) {
    return LoadConfigFile(path, use_variant, variant, DefaultConfigs());
}

nlohmann::json LoadConfigFile(const fs::path& path, bool use_variant, const std::string& variant,
                              const DefaultConfigTable& defaults) {
    const std::string path_text = path.string();
    // Without use_variant the standard defaults apply. With it, any variant other than "sub", an
    // empty one included, selects Fetch5mins.
    ConfigVariant set = ConfigVariant::Standard;
    if (use_variant) {
        if (variant == "sub") {
            LOG_INFO << "Config file Subscription";
            set = ConfigVariant::Subscription;
        } else {
            LOG_INFO << "Config file Fetch5mins";
            set = ConfigVariant::Fetch5mins;
        }
    }

    try {
        return LoadJsonFile(path);
    } catch (...) {
        std::error_code ec;
        // absent holds only when exists answered cleanly with false. An error in that test counts
        // as present, so an optional file that cannot be checked is still logged as a failure.
        const bool absent = !fs::exists(path, ec) && !ec;
        LogLoadFailure(path_text, absent, std::current_exception());
    }

    // Defaults are looked up by file name and variant alone, so the same name in any folder gets
    // the same default document.
    const std::string file_name = FileNamePart(path_text);
    const std::string* document = FindDefaultConfig(defaults, file_name, set);
    if (document == nullptr) {
        LOG_ERROR << "Failed to load default config: " << file_name;
        // No default for this name gives an empty object, not a throw.
        return nlohmann::json::object();
    }
    try {
        // The built-in text is parsed on every call; a text that fails is logged as critical and
        // gives {}.
        return nlohmann::json::parse(*document);
    } catch (const std::exception& e) {
        LOG_ERROR << "Failed to load default config, critical: " << file_name << "exception: " << e.what();
    } catch (...) {
        LOG_ERROR << "Failed to load default config, critical: " << file_name;
    }
    return nlohmann::json::object();
}

nlohmann::json LoadEncryptedJsonFile(const fs::path& path, const crypto::Cryptography& crypto) {
    RequireExisting(path);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("Can not open " + path.string());
    // The whole file is read into memory before decryption. The binary stream keeps every byte,
    // NULs included.
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    try {
        // Decryption comes before inflation. Only the size refusal is caught here; decryption and
        // zlib errors propagate as thrown.
        text = Inflate(crypto.Decrypt(data), kMaxEncryptedJsonBytes);
    } catch (const InflatedTooLarge& e) {
        LOG_WARNING << "Encrypted file " << path.string() << " refused: " << e.what();
        // The message is rethrown with the path appended, so it names the file.
        throw std::runtime_error(std::string(e.what()) + " in " + path.string());
    }
    return nlohmann::json::parse(text);
}

std::string EncryptedJsonBytes(const nlohmann::json& document, const crypto::Cryptography& crypto) {
    // The order is dump, deflate, encrypt; LoadEncryptedJsonFile undoes it as decrypt, inflate,
    // parse.
    const std::vector<unsigned char> encrypted = crypto.Encrypt(Deflate(document.dump()));
    return std::string(reinterpret_cast<const char*>(encrypted.data()), encrypted.size());
}

void SaveEncryptedJsonFile(const fs::path& path, const nlohmann::json& document,
                           const crypto::Cryptography& crypto) {
    // Unlike SaveJsonFile, failures raise here and touch no failure records.
    switch (platform::ReplaceFileContent(path, EncryptedJsonBytes(document, crypto))) {
        case platform::FileReplace::Ok:
            break;
        case platform::FileReplace::OpenFailed:
            throw std::runtime_error("Can not open " + path.string() + " for writing");
        case platform::FileReplace::WriteFailed:
            throw std::runtime_error("Can not write " + path.string());
    }
}

nlohmann::json LoadWinEventsConfig(const fs::path& folder, const std::string& subfolder) {
    const fs::path path = folder / subfolder / "win-events-config.ejson";
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    if (ec) throw fs::filesystem_error("exists", path, ec);
    // Absence raises logic_error here, before LoadEncryptedJsonFile could raise its own
    // runtime_error; a failed existence test still raises filesystem_error.
    if (!exists) throw std::logic_error("no configuration file found");

    nlohmann::json document = LoadEncryptedJsonFile(path, crypto::Cryptography(kWinEventsPassword));
    // The document must be an object whose "queries_by_evnet_id" member is an array. Anything
    // else, an empty object included, is refused.
    if (!document.is_object() || !document.contains("queries_by_evnet_id") ||
        !document["queries_by_evnet_id"].is_array()) {
        throw std::logic_error("no queries found in the configuration file");
    }
    return document;
}

}  // namespace zelko::plenar::agent::Utils

namespace zelko::plenar::agent {

void SayFolderWritten(const std::filesystem::path& folder) {
    // The keys must match the ones SaveJsonFile passes to SayFailure, "open <folder>" and "write
    // <folder>", or its failures would never be ended.
    const std::string name = folder.string();
    SayFailureEnded("open " + name, "Files in " + name + " could be opened again");
    SayFailureEnded("write " + name, "Files in " + name + " could be written again");
}

}  // namespace zelko::plenar::agent
