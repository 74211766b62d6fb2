// Where Linux and Windows part ways, one function per concern: aligned memory, the free memory,
// opening a file for its bytes, the separator of path lists and the timer. (Console input is the
// front end's: src/uci/uci.cpp.)
// Everything else in the engine is standard C++. The Linux side of each function is what the
// engine did before Windows was supported; platform.cpp holds one #ifdef block per function.
#pragma once

#include "types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::platform {

// `bytes` (a multiple of `align`) aligned to `align` (a power of two), or nullptr. Release with
// free_aligned: Windows keeps aligned blocks apart from malloc's.
void* alloc_aligned(size_t align, size_t bytes);
void free_aligned(void* p);
// Asks for huge pages behind a large block; a hint that may do nothing.
void advise_huge_pages(void* p, size_t bytes);

// Memory the system could give without swapping, in MB, or nullopt when it does not say.
std::optional<uint64_t> available_memory_mb();

// Opens `path` (UTF-8) for reading its bytes unchanged, without ever waiting for a writer; a file
// descriptor, or an error. The caller closes it with close_file.
Result<int> open_for_reading(const std::string& path);
// The size of the open file when it is a regular one (64 bits on every system).
Result<uint64_t> regular_file_size(int fd);
// Reads up to n bytes; 0 at the end of the file, -1 (errno set) on failure.
int64_t read_some(int fd, uint8_t* dst, size_t n);
void close_file(int fd);

// Separates the directories of SyzygyPath: Windows paths hold ':' after a drive letter, so
// there only ';' separates, while elsewhere both ':' and ';' do.
constexpr bool is_path_list_separator(char c) {
#if defined(_WIN32)
    return c == ';';
#else
    return c == ':' || c == ';';
#endif
}

// Joins a directory and a file name in messages and paths, in the system's own way.
#if defined(_WIN32)
inline constexpr char DIR_SEPARATOR = '\\';
#else
inline constexpr char DIR_SEPARATOR = '/';
#endif

// Asks for a 1 ms timer for as long as the process runs: Windows otherwise wakes sleeps and
// timed waits on a 15.6 ms tick, far too coarse for the engine's 1 ms waits.
void fine_timer();

#if defined(_WIN32)
// UTF-8 to the UTF-16 of the Windows file functions; empty when the text is not UTF-8.
std::wstring widen(std::string_view utf8);
#endif

}  // namespace velmar::platform
