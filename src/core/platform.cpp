#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velmar::platform {

namespace {

Error system_error() {
    return Error{std::strerror(errno)};
}

}  // namespace

void* alloc_aligned(size_t align, size_t bytes) {
#if defined(_WIN32)
    return _aligned_malloc(bytes, align);
#else
    return std::aligned_alloc(align, bytes);
#endif
}

void free_aligned(void* p) {
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] size_t bytes) {
#if !defined(_WIN32)
    // Windows gives large pages only to accounts holding SeLockMemoryPrivilege: not worth asking.
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
}

std::optional<uint64_t> available_memory_mb() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return uint64_t(status.ullAvailPhys) >> 20;
#else
    // MemAvailable; no check when the file or the line cannot be read.
    std::ifstream file("/proc/meminfo");
    if (!file) return std::nullopt;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.starts_with("MemAvailable:")) continue;
        std::istringstream fields(line);
        std::string label, number;
        fields >> label >> number;
        uint64_t kb = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), kb);
        if (number.empty() || ec != std::errc() || end != number.data() + number.size())
            return std::nullopt;
        return kb / 1024;
    }
    return std::nullopt;
#endif
}

Result<int> open_for_reading(const std::string& path) {
#if defined(_WIN32)
    // Binary: the text mode of the C library stops at the first 0x1A byte and eats CRs. A
    // named pipe path is refused by the type check, and opening one never waits.
    const std::wstring wide = widen(path);
    if (wide.empty()) return Error{"file name is not UTF-8"};
    const int fd = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    // Windows refuses to open a directory at all; name it as Linux's type check does.
    if (fd < 0 && errno == EACCES) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return Error{"not a regular file"};
    }
#else
    // O_NONBLOCK: a FIFO without a writer would otherwise hold the open for ever; it changes
    // nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) return system_error();
    return fd;
}

Result<uint64_t> regular_file_size(int fd) {
#if defined(_WIN32)
    struct _stat64 st;
    if (::_fstat64(fd, &st) != 0) return system_error();
#else
    struct stat st;
    if (::fstat(fd, &st) != 0) return system_error();
#endif
    if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
    return uint64_t(st.st_size);
}

int64_t read_some(int fd, uint8_t* dst, size_t n) {
    // Windows reads take an unsigned int count; a gigabyte a call suits both.
    n = std::min<size_t>(n, size_t(1) << 30);
#if defined(_WIN32)
    return ::_read(fd, dst, unsigned(n));
#else
    return ::read(fd, dst, n);
#endif
}

void close_file(int fd) {
#if defined(_WIN32)
    ::_close(fd);
#else
    ::close(fd);
#endif
}

void fine_timer() {
#if defined(_WIN32)
    // One request for the process's life; Windows drops it when the process ends.
    timeBeginPeriod(1);
#endif
}

#if defined(_WIN32)
std::wstring widen(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > size_t(INT32_MAX)) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()),
                                      nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), wide.data(),
                        n);
    return wide;
}
#endif

}  // namespace velmar::platform
