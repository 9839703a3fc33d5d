/*
 * Runs the "file" check. CheckFile opens the path once through platform::OpenedFile and turns each
 * open failure into a status. Only when a regular file is held and text is asked for does it hand
 * that open file to SearchFile. SearchFile reads the file in windows of kSearchWindowBytes and
 * carries the last text.size() - 1 bytes forward. It ends at a stop, a read error, the end of the
 * file, or once more than kMaxSearchedFileBytes were read.
 */
#include "outside/vorlix/file_check.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace zelko::shared::vorlix {

namespace {

std::string SystemMessage(int error) { return std::generic_category().message(error); }

FileCheckResult TooLarge() {
    return {"FAILURE", "larger than " + std::to_string(kMaxSearchedFileBytes) + " bytes, not searched"};
}

}  // namespace

FileCheckResult CheckFile(const std::filesystem::path& path, bool want_exists,
                          const std::optional<std::string>& contains, const std::function<bool()>& stopped) {
    platform::OpenedFile::Failure failure = platform::OpenedFile::Failure::Missing;
    int error = 0;
    const auto file = platform::OpenedFile::Open(path, &failure, &error);
    if (!file) {
        // Missing passes only when absence is wanted; a pipe or folder fails either way, and any
        // other open error becomes ERROR with the system's text.
        switch (failure) {
            case platform::OpenedFile::Failure::Missing:
                return {want_exists ? "FAILURE" : "SUCCESS", "missing"};
            case platform::OpenedFile::Failure::NotRegular:
                return {"FAILURE", "not a regular file"};
            case platform::OpenedFile::Failure::Unopenable:
                break;
        }
        return {"ERROR", "cannot open: " + SystemMessage(error)};
    }
    if (!want_exists) return {"FAILURE", "present"};
    if (!contains) return {"SUCCESS", "present"};
    return SearchFile(*file, *contains, stopped);
}

FileCheckResult SearchFile(const platform::OpenedFile& file, const std::string& text,
                           const std::function<bool()>& stopped) {
    // An empty text is found at once, before the size is looked at.
    if (text.empty()) return {"SUCCESS", "found"};
    const auto identity = file.Identity();
    if (!identity) return {"ERROR", "cannot read"};
    if (identity->size > kMaxSearchedFileBytes) return TooLarge();
    // The tail of each window stays for the next, so a text across the seam is found.
    const size_t keep = text.size() - 1;
    std::vector<unsigned char> buffer(kSearchWindowBytes);
    std::string window;
    uint64_t offset = 0;
    // One byte past the cap tells a file that grew while it was read.
    while (offset <= kMaxSearchedFileBytes) {
        if (stopped && stopped()) return {"ERROR", "cancelled"};
        // At offset 16 MiB exactly this asks for 1 byte, the one past the cap.
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), kMaxSearchedFileBytes + 1 - offset));
        int error = 0;
        const auto read = file.ReadAt(offset, buffer.data(), want, &error);
        if (!read) return {"ERROR", "cannot read: " + SystemMessage(error)};
        if (*read == 0) break;
        window.append(reinterpret_cast<const char*>(buffer.data()), *read);
        offset += *read;
        if (window.find(text) != std::string::npos) return {"SUCCESS", "found"};
        window.erase(0, window.size() - std::min(window.size(), keep));
    }
    // True only when that byte past the cap was read.
    if (offset > kMaxSearchedFileBytes) return TooLarge();
    return {"FAILURE", "text not found"};
}

}  // namespace zelko::shared::vorlix
