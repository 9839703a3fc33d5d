#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/file_identity.h"

namespace zelko::platform {

// The descriptor at which a started program finds the file handed to it (ChildProcess::Start).
inline constexpr int kHandedFileDescriptor = 3;

// A file opened for reading and held open: what is read through it, its identity, and a library
// loaded from it (LibraryHandle) are all of this one file, whatever is renamed over its path later.
class OpenedFile {
  public:
    friend class CopyInMemory;

    enum class Failure { Missing, NotRegular, Unopenable };

    // Empty when the path names no regular file that can be opened; *failure then says which, and
    // *error the system's error number where it had one.
    static std::optional<OpenedFile> Open(const std::filesystem::path& path, Failure* failure = nullptr,
                                          int* error = nullptr);
    // A sealed copy of `content` in memory: nothing can change it, so what is read or loaded from it
    // is these bytes. Named by `path`, the file it copies, here and as a loaded library's module
    // file. Empty when it cannot be made.
    static std::optional<OpenedFile> SealedCopy(const std::filesystem::path& path,
                                                const std::vector<unsigned char>& content);
    // The file handed to this program at its start, held close-on-exec from now on and taken once;
    // empty when there is none. `path` names it.
    static std::optional<OpenedFile> TakeHanded(std::filesystem::path path);
    ~OpenedFile();
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // The path it was opened by; the file found there now may be another.
    const std::filesystem::path& Path() const { return path_; }
    // The identity of the file held now: moves on when it is written to.
    std::optional<FileIdentity> Identity() const;
    // The whole content, from its start; false (and nothing) when it cannot be read or holds more
    // than `max_bytes`.
    bool ReadAll(std::vector<unsigned char>& content, size_t max_bytes) const;
    // Up to `size` bytes from `offset` (fewer only at the end, 0 past it); empty when the read
    // fails, with the system's error number in *error.
    std::optional<size_t> ReadAt(uint64_t offset, unsigned char* buffer, size_t size,
                                 int* error = nullptr) const;
    // The descriptor, for the platform layer's own use.
    int NativeHandle() const { return fd_; }

  private:
    OpenedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// A copy written piece by piece into an anonymous file in memory that nothing else can reach, then
// sealed: from then on nothing can change it, so what is read or loaded from it is the bytes
// written. It is named by the file it copies (here and as a loaded library's module file). Its
// pages are the system's, not this process's heap: they go when the last descriptor of it closes.
class CopyInMemory {
  public:
    static std::optional<CopyInMemory> Create(const std::filesystem::path& path);
    ~CopyInMemory();
    CopyInMemory(CopyInMemory&& other) noexcept;
    CopyInMemory& operator=(CopyInMemory&&) = delete;
    CopyInMemory(const CopyInMemory&) = delete;
    CopyInMemory& operator=(const CopyInMemory&) = delete;

    // False when the bytes cannot be added (the copy is of no use then).
    bool Append(const unsigned char* data, size_t size);
    // The sealed copy; empty when it cannot be sealed. Nothing can be appended after.
    std::optional<OpenedFile> Seal();

  private:
    CopyInMemory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// The identity (with the size) of the file an open stream writes to, not of the one at its name.
std::optional<FileIdentity> ReadFileIdentity(std::FILE* stream);
// Cuts the file an open stream writes to back to `size` bytes.
bool TruncateOpenFile(std::FILE* stream, uint64_t size);
// Where the descriptor under an unbuffered stream stands: after a write in append mode, the end of
// what that write put in the file. Empty when it cannot be told.
std::optional<uint64_t> StreamPosition(std::FILE* stream);

}  // namespace zelko::platform
