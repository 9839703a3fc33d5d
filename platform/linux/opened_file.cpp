/*
 * Wraps read-only file descriptors as OpenedFile objects, which close the descriptor when
 * destroyed and pass it on when moved. An OpenedFile comes from one of three sources: opening a
 * path, which refuses anything but a regular file; a sealed in-memory copy built through
 * CopyInMemory (Create, then Append, then Seal); or the descriptor handed in at
 * kHandedFileDescriptor. Reads use pread at explicit offsets, so they never move the descriptor's
 * own position. A few helpers take a FILE stream and work on its descriptor for identity,
 * truncation and position.
 */
#include "platform/opened_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/linux/stat_identity.h"

namespace zelko::platform {

namespace {

#ifndef MFD_NOEXEC_SEAL
// Defined here when the system headers lack it; Create retries without it if the kernel rejects
// the flag with EINVAL.
#define MFD_NOEXEC_SEAL 0x0008U
#endif

// The longest name memfd_create takes.
constexpr size_t kMaxCopyName = 249;

// A negative descriptor or a failed fstat gives nullopt; otherwise IdentityOfStat builds the
// identity from the stat record.
std::optional<FileIdentity> IdentityOfDescriptor(int fd) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return std::nullopt;
    return IdentityOfStat(info);
}

bool IsRegular(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Loops because write may take fewer bytes than asked. EINTR retries; an error or a zero-byte
// write returns false, so a partial write never counts as success.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// failure and error are optional outputs, set only on failure. ENOENT or ENOTDIR gives Missing.
// Any other open error or an fstat error gives Unopenable. A directory, device or pipe gives
// NotRegular with error 0.
std::optional<OpenedFile> OpenedFile::Open(const std::filesystem::path& path, Failure* failure, int* error) {
    auto fail = [&](Failure why, int number) -> std::optional<OpenedFile> {
        if (failure != nullptr) *failure = why;
        if (error != nullptr) *error = number;
        return std::nullopt;
    };
    // Non-blocking, so a pipe put in the file's place cannot hold the opener.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int number = errno;
        return fail(number == ENOENT || number == ENOTDIR ? Failure::Missing : Failure::Unopenable, number);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int number = errno;
        ::close(fd);
        return fail(Failure::Unopenable, number);
    }
    // Checked on the descriptor now held, not on the path, so it describes the file that will
    // actually be read.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(Failure::NotRegular, 0);
    }
    return OpenedFile(fd, path);
}

// Any failure gives nullopt; a descriptor made on the way is closed by the destructor of whichever
// object owns it at that point.
std::optional<OpenedFile> OpenedFile::SealedCopy(const std::filesystem::path& path,
                                                 const std::vector<unsigned char>& content) {
    auto copy = CopyInMemory::Create(path);
    if (!copy || !copy->Append(content.data(), content.size())) return std::nullopt;
    return copy->Seal();
}

std::optional<CopyInMemory> CopyInMemory::Create(const std::filesystem::path& path) {
    // The loader names the library by this name: the path when it fits.
    std::string name = path.string();
    // Example: a 300-character path is replaced by its file name alone, cut to at most 249
    // characters.
    if (name.size() > kMaxCopyName) name = path.filename().string().substr(0, kMaxCopyName);
    // Mapped, never executed as a program: kernels that know it get the copy without exec rights.
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
    // The retry drops only MFD_NOEXEC_SEAL and keeps sealing allowed, which Seal needs.
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::nullopt;
    return CopyInMemory(fd, path);
}

CopyInMemory::~CopyInMemory() {
    if (fd_ >= 0) ::close(fd_);
}

CopyInMemory::CopyInMemory(CopyInMemory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

bool CopyInMemory::Append(const unsigned char* data, size_t size) {
    return fd_ >= 0 && WriteAll(fd_, data, size);
}

// The descriptor moves to the OpenedFile before sealing, so this object holds nothing afterwards:
// a second Seal returns nullopt and Append returns false. The seals forbid writes, size changes
// and further seals, so the appended content is final.
std::optional<OpenedFile> CopyInMemory::Seal() {
    if (fd_ < 0) return std::nullopt;
    OpenedFile sealed(std::exchange(fd_, -1), std::move(path_));
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    if (::fcntl(sealed.NativeHandle(), F_ADD_SEALS, kSeals) != 0) return std::nullopt;
    return sealed;
}

std::optional<OpenedFile> OpenedFile::TakeHanded(std::filesystem::path path) {
    // F_GETFD first confirms the number is open at all; then only a regular file is taken.
    if (::fcntl(kHandedFileDescriptor, F_GETFD) < 0 || !IsRegular(kHandedFileDescriptor)) return std::nullopt;
    // Moved off its number, so a second take finds nothing and a program started later never gets it.
    const int fd = ::fcntl(kHandedFileDescriptor, F_DUPFD_CLOEXEC, kHandedFileDescriptor + 1);
    if (fd < 0) return std::nullopt;
    ::close(kHandedFileDescriptor);
    return OpenedFile(fd, std::move(path));
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// A self-move does nothing. Otherwise the current descriptor is closed first, and the other object
// is left with -1 so its destructor closes nothing.
OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

std::optional<FileIdentity> OpenedFile::Identity() const { return IdentityOfDescriptor(fd_); }

// On every failure content ends empty. Reading runs until pread returns 0, so growth after the
// fstat is caught by the running total. Example: max_bytes 100 and a stat size of 90 that grows to
// 150 fails once the total would pass 100.
bool OpenedFile::ReadAll(std::vector<unsigned char>& content, size_t max_bytes) const {
    content.clear();
    if (fd_ < 0) return false;
    // Refused before a byte is read when it is already too large; one that grows is cut off below.
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || static_cast<uint64_t>(info.st_size) > max_bytes) return false;
    unsigned char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0 || content.size() + static_cast<size_t>(n) > max_bytes) {
            content.clear();
            // Releases the allocation, which can be close to max_bytes.
            content.shrink_to_fit();
            return false;
        }
        content.insert(content.end(), buffer, buffer + n);
        offset += n;
    }
}

// Returns the count read, which is below size only when end of file comes first. Example: 100
// bytes asked at offset 950 of a 1000-byte file gives 50. A read error gives nullopt, with errno
// stored in error.
std::optional<size_t> OpenedFile::ReadAt(uint64_t offset, unsigned char* buffer, size_t size,
                                         int* error) const {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error != nullptr) *error = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

std::optional<FileIdentity> ReadFileIdentity(std::FILE* stream) {
    return stream == nullptr ? std::nullopt : IdentityOfDescriptor(::fileno(stream));
}

bool TruncateOpenFile(std::FILE* stream, uint64_t size) {
    if (stream == nullptr) return false;
    // Works on the descriptor directly and does not flush the stream's buffer. EINTR retries; any
    // other error returns false.
    while (::ftruncate(::fileno(stream), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

std::optional<uint64_t> StreamPosition(std::FILE* stream) {
    if (stream == nullptr) return std::nullopt;
    // This is the kernel's offset, which does not count data still held in the stream's buffer.
    const off_t at = ::lseek(::fileno(stream), 0, SEEK_CUR);
    if (at < 0) return std::nullopt;
    return static_cast<uint64_t>(at);
}

}  // namespace zelko::platform
