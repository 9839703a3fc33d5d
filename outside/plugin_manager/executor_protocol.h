#pragma once

// The pipes between the plug-in manager and a kept zelko-plugin-executor ("--serve"). Each run is
// one request on the executor's standard input and one reply on its standard output:
//   request: <u64 length><library path><u64 length><identity><u64 length><JSON input>
//   reply:   <u8 status><u64 length><answer when the status is 0, else the failure's text>
// Lengths are little-endian. The identity is that of the file whose signature the manager checked,
// five u64 (device, inode, size, modification and change time). What runs is the sealed copy of
// the checked bytes handed to the executor at its start (platform::kHandedFileDescriptor), never
// the file at the path; the path and identity name that check. The status is the exit code a
// one-run executor would give, or kFileChangedStatus.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_identity.h"

namespace zelko::shared::plugin::executor_protocol {

inline constexpr const char* kServeOption = "--serve";
inline constexpr size_t kLengthSize = 8;
inline constexpr size_t kReplyHeaderSize = 1 + kLengthSize;
// The executor runs one library only, the copy it was handed; asked for another file, or another
// check of it, it answers this status and nothing runs.
inline constexpr uint8_t kFileChangedStatus = 8;
inline constexpr size_t kIdentitySize = 5 * kLengthSize;

inline void AppendLength(std::string& out, uint64_t length) {
    for (size_t i = 0; i < kLengthSize; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

inline uint64_t ReadLength(const char* bytes) {
    uint64_t length = 0;
    for (size_t i = 0; i < kLengthSize; ++i) length |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    return length;
}

inline std::string EncodeIdentity(const platform::FileIdentity& identity) {
    std::string out;
    for (uint64_t field : {identity.device, identity.inode, identity.size, static_cast<uint64_t>(identity.modified_ns),
                           static_cast<uint64_t>(identity.changed_ns)}) {
        AppendLength(out, field);
    }
    return out;
}

// Nothing when the bytes are not an identity.
inline std::optional<platform::FileIdentity> DecodeIdentity(std::string_view bytes) {
    if (bytes.size() != kIdentitySize) return std::nullopt;
    auto field = [&](size_t i) { return ReadLength(bytes.data() + i * kLengthSize); };
    return platform::FileIdentity{field(0), field(1), field(2), static_cast<int64_t>(field(3)),
                                  static_cast<int64_t>(field(4))};
}

inline std::string Request(std::string_view library, const platform::FileIdentity& identity,
                           std::string_view input) {
    std::string out;
    out.reserve(3 * kLengthSize + library.size() + kIdentitySize + input.size());
    AppendLength(out, library.size());
    out.append(library);
    AppendLength(out, kIdentitySize);
    out.append(EncodeIdentity(identity));
    AppendLength(out, input.size());
    out.append(input);
    return out;
}

inline std::string Reply(uint8_t status, std::string_view payload) {
    std::string out;
    out.reserve(kReplyHeaderSize + payload.size());
    out.push_back(static_cast<char>(status));
    AppendLength(out, payload.size());
    out.append(payload);
    return out;
}

struct ParsedReply {
    uint8_t status = 0;
    std::string_view payload;
};

// The reply once `buffer` holds it whole; nothing while more is to come.
inline std::optional<ParsedReply> ParseReply(const std::string& buffer) {
    if (buffer.size() < kReplyHeaderSize) return std::nullopt;
    const uint64_t length = ReadLength(buffer.data() + 1);
    if (buffer.size() - kReplyHeaderSize < length) return std::nullopt;
    return ParsedReply{static_cast<uint8_t>(buffer[0]),
                       std::string_view(buffer).substr(kReplyHeaderSize, static_cast<size_t>(length))};
}

}  // namespace zelko::shared::plugin::executor_protocol
