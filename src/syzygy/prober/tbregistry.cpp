// The table registry: directory list, the entries found by tb_init with their material keys,
// the key hash, and the lazy read-only mapping of table files under tbMutex.
#include "tbcore.h"
#include "platform.h"
#include "tbprobe.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velmar::syzygy {

unsigned TB_LARGEST = 0;

namespace {

inline constexpr int MAX_PIECE_TABLES = 650;
inline constexpr int MAX_PAWN_TABLES = 861;
inline constexpr int HASH_BITS = 12;
inline constexpr int HASH_SLOTS = 1 << HASH_BITS;

// Material key constants per colour and type (pawn, knight, bishop, rook, queen). Any odd
// values do; the key never leaves the prober.
constexpr uint64_t MATERIAL_CONSTANTS[2][5] = {
    {0x9D39247E33776D41ULL, 0x2AF7398005AAA5C7ULL, 0x44DB015024623547ULL, 0x9C15F73E62A76AE3ULL,
     0x75834465489C0C89ULL},
    {0x3290AC3A203001BFULL, 0x0FBBAD1F61042279ULL, 0xE83A908FF2FB60CBULL, 0x0D7E765D58755C11ULL,
     0x1A083822CEAFE02DULL},
};

constexpr uint8_t MAGIC[3][4] = {
    {0x71, 0xE8, 0x23, 0x5D},  // WDL
    {0x4B, 0x50, 0xAC, 0x88},  // DTM
    {0xD7, 0x66, 0x0C, 0xA5},  // DTZ
};
constexpr const char* SUFFIX[3] = {".rtbw", ".rtbm", ".rtbz"};

struct HashSlot {
    uint64_t key = 0;
    TableEntry* entry = nullptr;
};

// Written only by tb_init (which never runs alongside a probe); probes read it.
struct Registry {
    std::vector<std::string> dirs;
    std::unique_ptr<TableEntry[]> piece_entries;
    std::unique_ptr<TableEntry[]> pawn_entries;
    int num_piece = 0, num_pawn = 0, num_hashed = 0;
    HashSlot hash[HASH_SLOTS];
    unsigned num_wdl = 0, num_dtz = 0, num_dtm = 0;
    unsigned largest_dtm = 0;
    std::vector<std::string> notes;  // for the user, passed on by the caller (tb_notes)
};
// Built on first use (by tb_init, after the processor check), never as a static initialiser:
// its members have destructors, and code built for the program's level must not run before main.
Registry& registry() {
    static Registry instance;
    return instance;
}

// Serialises the mapping of files on first probe. Made on first use, like the registry: on
// Windows a global mutex has a constructor, which would run before the processor check.
std::mutex& tbMutex() {
    static std::mutex instance;
    return instance;
}

constexpr int type_code(char letter) {
    switch (letter) {
    case 'P': return 1;
    case 'N': return 2;
    case 'B': return 3;
    case 'R': return 4;
    case 'Q': return 5;
    case 'K': return 6;
    default: return 0;
    }
}

uint64_t key_from_counts(const uint8_t counts[16], bool mirror) {
    uint64_t key = 0;
    for (int colour = 0; colour < 2; ++colour)
        for (int type = 1; type <= 5; ++type)
            key +=
                counts[type | (colour << 3)] * MATERIAL_CONSTANTS[colour ^ int(mirror)][type - 1];
    return key;
}

// The size of the file at `path` when it is a regular one, without opening it.
std::optional<uint64_t> regular_file_size(const std::string& path) {
#if defined(_WIN32)
    struct _stat64 st;
    if (::_wstat64(platform::widen(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
#endif
    return uint64_t(st.st_size);
}

// The first regular file of this name along the directories, if its size is plausible (the
// format pads every file to 16 modulo 64 bytes); empty otherwise. Anything else of that name (a
// directory, FIFO or device) is passed over, so a later directory can supply the table; stat
// does not open it, so a FIFO cannot make registration wait.
std::string find_table_file(const std::string& file_name) {
    for (const std::string& dir : registry().dirs) {
        std::string path = dir + platform::DIR_SEPARATOR + file_name;
        std::optional<uint64_t> size = regular_file_size(path);
        if (!size) continue;
        if (*size % 64 != 16) {
            // Standard output belongs to the protocol, whose lines the caller writes: the note
            // goes to it through tb_notes.
            std::string note = "Incomplete tablebase file " + file_name;
            std::fprintf(stderr, "%s\n", note.c_str());
            registry().notes.push_back(std::move(note));
            return {};
        }
        return path;
    }
    return {};
}

void add_to_hash(uint64_t key, TableEntry* entry) {
    if (registry().num_hashed >= HASH_SLOTS - 1) return;
    int i = int(key >> (64 - HASH_BITS));
    while (registry().hash[i].entry) i = (i + 1) & (HASH_SLOTS - 1);
    registry().hash[i] = {key, entry};
    ++registry().num_hashed;
}

void register_table(const std::string& name) {
    std::string wdl_path = find_table_file(name + SUFFIX[WDL]);
    if (wdl_path.empty()) return;

    uint8_t counts[16] = {};
    int colour = 0;
    for (char c : name) {
        if (c == 'v')
            colour = 8;
        else
            counts[type_code(c) | colour]++;
    }
    const bool has_pawns = counts[1] + counts[9] > 0;
    TableEntry* e;
    if (has_pawns) {
        if (registry().num_pawn >= MAX_PAWN_TABLES) return;
        e = &registry().pawn_entries[registry().num_pawn++];
    } else {
        if (registry().num_piece >= MAX_PIECE_TABLES) return;
        e = &registry().piece_entries[registry().num_piece++];
    }
    e->name = name;
    std::copy(std::begin(counts), std::end(counts), e->counts);
    e->key = key_from_counts(counts, false);
    e->key2 = key_from_counts(counts, true);
    e->num = uint8_t(name.size() - 1);
    e->has_pawns = has_pawns;
    e->symmetric = e->key == e->key2;
    int unique = 0;
    for (uint8_t n : counts) unique += n == 1;
    e->kk_enc = !has_pawns && unique == 2;
    e->pawns[0] = counts[1];
    e->pawns[1] = counts[9];
    if (counts[9] > 0 && (counts[1] == 0 || counts[9] < counts[1]))
        std::swap(e->pawns[0], e->pawns[1]);
    e->path[WDL] = std::move(wdl_path);
    e->path[DTM] = find_table_file(name + SUFFIX[DTM]);
    e->path[DTZ] = find_table_file(name + SUFFIX[DTZ]);
    e->has_dtm = !e->path[DTM].empty();
    e->has_dtz = !e->path[DTZ].empty();

    ++registry().num_wdl;
    registry().num_dtm += e->has_dtm;
    registry().num_dtz += e->has_dtz;
    TB_LARGEST = std::max<unsigned>(TB_LARGEST, e->num);
    if (e->has_dtm) registry().largest_dtm = std::max<unsigned>(registry().largest_dtm, e->num);

    add_to_hash(e->key, e);
    if (e->key2 != e->key) add_to_hash(e->key2, e);
}

// Every multiset of `count` letters of "QRBNP" in non-increasing strength, as index lists.
void letter_sets(int count, int first, std::vector<int>& current,
                 std::vector<std::vector<int>>& out) {
    if (int(current.size()) == count) {
        out.push_back(current);
        return;
    }
    for (int i = first; i < 5; ++i) {
        current.push_back(i);
        letter_sets(count, i, current, out);
        current.pop_back();
    }
}

// Material signatures of 3 to 7 pieces, stronger side on the left: with equal numbers of
// pieces, the left side's letters do not come after the right side's.
void register_all_tables() {
    static constexpr char LETTERS[] = "QRBNP";
    static constexpr int SHAPES[][2] = {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {2, 2},
                                        {3, 1}, {4, 0}, {5, 0}, {4, 1}, {3, 2}};
    for (const auto& shape : SHAPES) {
        std::vector<std::vector<int>> left, right;
        std::vector<int> current;
        letter_sets(shape[0], 0, current, left);
        letter_sets(shape[1], 0, current, right);
        for (const auto& l : left)
            for (const auto& r : right) {
                if (shape[0] == shape[1] && r < l) continue;
                std::string name = "K";
                for (int i : l) name += LETTERS[i];
                name += "vK";
                for (int i : r) name += LETTERS[i];
                register_table(name);
            }
    }
}

// One line on stderr; the entry then stays failed for this kind, so it is said once.
bool table_failed(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "Could not use %s: %s.\n", path.c_str(), reason.c_str());
    return false;
}

// =============================================================================================
// File mapping, up to the end marker below: everything that maps, unmaps or watches a table
// file, one branch per platform. The rest of the registry uses only map_file, unmap and
// changed_since_mapped.
//
// Every mapping has a slot here while it lasts, so that the fault handler of the platform can
// tell a failed read of a table from any other fault. The slots, `guarded` and the handler's
// installation change under tbMutex only; the handler reads the slots on any thread: atomics,
// `begin` published last and cleared first.
struct GuardSlot {
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<std::atomic<bool>*> failed{nullptr};
    std::atomic<const char*> path{nullptr};
};
// The WDL and the DTZ file of every entry; DTM files are never mapped.
constexpr int GUARD_SLOTS = 2 * (MAX_PIECE_TABLES + MAX_PAWN_TABLES);
GuardSlot guard_slots[GUARD_SLOTS];
int guarded = 0;  // slots in use; the handler is installed while this is not 0

// Each platform's branch below.
size_t page_bytes();
void install_fault_handler();
void remove_fault_handler();

void guard(const Mapping& m, std::atomic<bool>& failed, const std::string& path) {
    const size_t page = page_bytes();
    for (GuardSlot& slot : guard_slots) {
        if (slot.begin.load(std::memory_order_relaxed) != 0) continue;
        if (guarded++ == 0) install_fault_handler();
        const uintptr_t begin = reinterpret_cast<uintptr_t>(m.data);
        slot.failed.store(&failed, std::memory_order_relaxed);
        slot.path.store(path.c_str(), std::memory_order_relaxed);
        slot.end.store(begin + (m.size + page - 1) / page * page, std::memory_order_relaxed);
        slot.begin.store(begin, std::memory_order_release);
        return;
    }
}

void unguard(const Mapping& m) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(m.data);
    for (GuardSlot& slot : guard_slots) {
        if (slot.begin.load(std::memory_order_relaxed) != begin) continue;
        slot.begin.store(0);
        if (--guarded == 0) remove_fault_handler();
        return;
    }
}

#if defined(_WIN32)
// ---------------------------------------------------------------------------------------------
// Windows. A file cannot be cut while a view of it is mapped (SetEndOfFile fails), but a read
// from a view can still fail: a table on a network share or a removable drive that goes away,
// or a disk error. The read then raises EXCEPTION_IN_PAGE_ERROR. As with SIGBUS elsewhere, a
// vectored handler marks the table failed, then swaps the view for zero pages; the read goes on
// and finds zeros, and the probe fails on the mark (read_failed). Any other exception, or one
// outside the views, goes on to the handlers there were before. The handler is added with the
// first view and removed with the last.
void* fault_handler = nullptr;

void write_stderr(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(std::strlen(text)), &written, nullptr);
}

LONG CALLBACK on_page_error(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_IN_PAGE_ERROR || record.NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const uintptr_t address = uintptr_t(record.ExceptionInformation[1]);
    for (GuardSlot& slot : guard_slots) {
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const uintptr_t end = slot.end.load(std::memory_order_relaxed);
        if (begin == 0 || address < begin || address >= end) continue;
        std::atomic<bool>* failed = slot.failed.load(std::memory_order_relaxed);
        const bool first = failed && !failed->exchange(true, std::memory_order_seq_cst);
        // Unmapping and reserving again are two calls: another thread could take the range in
        // between, and the read would fault again, this time for good. Rare enough to accept.
        UnmapViewOfFile(reinterpret_cast<void*>(begin));
        if (!VirtualAlloc(reinterpret_cast<void*>(begin), end - begin, MEM_RESERVE | MEM_COMMIT,
                          PAGE_READONLY))
            return EXCEPTION_CONTINUE_SEARCH;
        const char* path = slot.path.load(std::memory_order_relaxed);
        if (first && path) {
            write_stderr("Could not use ");
            write_stderr(path);
            write_stderr(": a read of the file failed.\n");
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

size_t page_bytes() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
}

void install_fault_handler() {
    if (!fault_handler) fault_handler = AddVectoredExceptionHandler(1, on_page_error);
}

void remove_fault_handler() {
    if (fault_handler && RemoveVectoredExceptionHandler(fault_handler)) fault_handler = nullptr;
}

std::string windows_error(DWORD code) {
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
    return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}

// The identity, size and modification time of an open file, in the fields of a Mapping.
bool describe(HANDLE file, Mapping& m) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    m.device = info.dwVolumeSerialNumber;
    m.inode = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    m.mtime_ns = int64_t(uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32
                         | info.ftLastWriteTime.dwLowDateTime);
    m.size = size_t(uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    return true;
}

HANDLE open_shared(const std::wstring& path, DWORD access) {
    // FILE_SHARE_DELETE lets the user replace tables while the engine runs, as elsewhere.
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS, nullptr);
}

// Maps the whole of the file registration found, guarded: a failed read in it sets `failed`.
// False when it is gone, is no longer a regular file of a table's size, or cannot be mapped.
// The view holds the file open; both handles go at once.
bool map_file(const std::string& path, std::atomic<bool>& failed, Mapping& m) {
    const std::wstring wide = platform::widen(path);
    HANDLE file = open_shared(wide, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        // The reasons Linux gives for the common cases, in the same words.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return table_failed(path, "not a regular file");
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return table_failed(path, std::strerror(ENOENT));
        return table_failed(path, windows_error(error));
    }
    std::string refusal;
    Mapping described;
    void* data = nullptr;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        refusal = "not a regular file";
    } else if (!describe(file, described)) {
        refusal = windows_error(GetLastError());
    } else if (described.size % 64 != 16) {
        refusal = "size " + std::to_string(described.size) + " is not a table's";
    } else {
        HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!mapping) {
            refusal = "CreateFileMapping: " + windows_error(GetLastError());
        } else {
            data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
            if (!data) refusal = "MapViewOfFile: " + windows_error(GetLastError());
            CloseHandle(mapping);
        }
    }
    CloseHandle(file);
    if (!data) return table_failed(path, refusal);
    m = described;
    m.data = static_cast<const uint8_t*>(data);
    guard(m, failed, path);
    return true;
}

void unmap(Mapping& m) {
    if (!m.data) return;
    unguard(m);
    void* view = const_cast<uint8_t*>(m.data);
    // A view the handler swapped for zero pages is plain memory now.
    if (!UnmapViewOfFile(view) && !VirtualFree(view, 0, MEM_RELEASE))
        std::fprintf(stderr, "UnmapViewOfFile() failed, error = %lu.\n", GetLastError());
    m = {};
}

// Why the file mapped as `m` can no longer be read, or nullptr. Only the file mapped counts: a
// name removed or taken by another file since leaves the view with the file it had. Opening
// for attributes only reads no data and shares everything.
const char* changed_since_mapped(const std::string& path, const Mapping& m) {
    HANDLE file = open_shared(platform::widen(path), FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    Mapping now;
    const bool described = describe(file, now);
    CloseHandle(file);
    if (!described || now.device != m.device || now.inode != m.inode) return nullptr;
    if (now.size < m.size) return "the file shrank while in use";
    if (now.size != m.size || now.mtime_ns != m.mtime_ns) return "the file changed while in use";
    return nullptr;
}

#else
// Files cut while mapped. Reads past the new end of a mapped file raise SIGBUS, and no check
// before a read can rule that out: the file may be cut between the check and the read. So every
// mapping is registered here, and a SIGBUS inside one marks its table failed, then swaps the whole
// mapping for zero pages. The faulting read then goes on and finds zeros; the probe checks the
// mark after its reads (read_failed) and fails, and so does every later probe of the table. The
// mark comes first, so that no thread reads the zeros while it is still clear.
//
// A cut that is not a whole number of pages raises nothing for the rest of its last page, which
// the kernel fills with zeros. Those zeros decode like table data, so they are caught another way:
// before every search the caller has each mapped file's size checked (changed_since_mapped, one
// stat each), and a file that shrank or changed since it was mapped fails its table. Every read
// stays inside the length mapped (the decoder checks its offsets against it), so a cut can cost
// verdicts, never memory outside the mapping.
//
// The handler is installed while any table file is mapped, and removed with the last mapping. A
// SIGBUS that is not a table's goes on to the disposition there was before, whatever its kind:
// a handler of the program's is called, the default action ends the process, and an ignored one
// stays ignored unless it is a fault, which the kernel would not let the process survive either.
//
// The handler calls only mmap, sigaction, raise, write and strlen, and keeps errno.
struct sigaction previous_sigbus;
bool sigbus_handler_installed = false;

void write_stderr(const char* text) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// A fault of an access at si_addr, as opposed to a signal sent by a process or an asynchronous
// report of the kernel (BUS_MCEERR_AO), which carry no address of ours and do not recur.
bool is_access_fault(int code) {
    switch (code) {
    case BUS_ADRALN:
    case BUS_ADRERR:
    case BUS_OBJERR:
#ifdef BUS_MCEERR_AR
    case BUS_MCEERR_AR:
#endif
        return true;
    default: return false;
    }
}

// A SIGBUS that is not a table's, to the disposition from before the prober's.
void pass_on_sigbus(int signal, siginfo_t* info, void* context, bool access_fault) {
    const struct sigaction& before = previous_sigbus;
    if (before.sa_flags & SA_SIGINFO) {
        before.sa_sigaction(signal, info, context);
        return;
    }
    if (before.sa_handler == SIG_IGN && !access_fault) return;
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
        return;
    }
    // The default action: the signal raised again ends the process when this handler returns
    // (SIGBUS is blocked until then), sent or asynchronous signals included, which do not recur.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
    ::raise(SIGBUS);
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const bool access_fault = is_access_fault(info->si_code);
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : guard_slots) {
        if (!access_fault) break;
        const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const uintptr_t end = slot.end.load(std::memory_order_relaxed);
        if (begin == 0 || address < begin || address >= end) continue;
        std::atomic<bool>* failed = slot.failed.load(std::memory_order_relaxed);
        const bool first = failed && !failed->exchange(true, std::memory_order_seq_cst);
        void* zeros = ::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros == MAP_FAILED) break;  // the read would fault again: passed on instead
        const char* path = slot.path.load(std::memory_order_relaxed);
        if (first && path) {
            write_stderr("Could not use ");
            write_stderr(path);
            write_stderr(": the file shrank while in use.\n");
        }
        errno = saved_errno;
        return;
    }
    pass_on_sigbus(signal, info, context, access_fault);
    errno = saved_errno;
}

size_t page_bytes() {
    return size_t(::sysconf(_SC_PAGESIZE));
}

void install_fault_handler() {
    if (sigbus_handler_installed) return;
    if (::sigaction(SIGBUS, nullptr, &previous_sigbus) != 0) return;
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    // Calls interrupted by a signal passed on restart as they did before.
    action.sa_flags = SA_SIGINFO | (previous_sigbus.sa_flags & SA_RESTART);
    sigemptyset(&action.sa_mask);
    sigbus_handler_installed = ::sigaction(SIGBUS, &action, nullptr) == 0;
}

void remove_fault_handler() {
    if (!sigbus_handler_installed) return;
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
    // A handler installed over the prober's since may pass signals on to it: both stay.
    if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != on_sigbus) return;
    if (::sigaction(SIGBUS, &previous_sigbus, nullptr) == 0) sigbus_handler_installed = false;
}

int64_t mtime_ns(const struct stat& st) {
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + int64_t(st.st_mtim.tv_nsec);
}

// Maps the whole of the file registration found, guarded: a SIGBUS in it sets `failed`. False
// when it is gone, is no longer a regular file of a table's size, or cannot be mapped.
bool map_file(const std::string& path, std::atomic<bool>& failed, Mapping& m) {
    // O_NONBLOCK: should the name have become a FIFO since registration, the open returns at
    // once instead of waiting for a writer, and the type check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return table_failed(path, std::strerror(errno));
    struct stat st;
    std::string refusal;
    void* data = MAP_FAILED;
    if (::fstat(fd, &st) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "not a regular file";
    } else if (st.st_size % 64 != 16) {
        refusal = "size " + std::to_string(st.st_size) + " is not a table's";
    } else {
        data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) refusal = std::string("mmap: ") + std::strerror(errno);
    }
    ::close(fd);
    if (data == MAP_FAILED) return table_failed(path, refusal);
    ::madvise(data, size_t(st.st_size), MADV_RANDOM);
    m.data = static_cast<const uint8_t*>(data);
    m.size = size_t(st.st_size);
    m.device = uint64_t(st.st_dev);
    m.inode = uint64_t(st.st_ino);
    m.mtime_ns = mtime_ns(st);
    guard(m, failed, path);
    return true;
}

void unmap(Mapping& m) {
    if (!m.data) return;
    unguard(m);
    if (::munmap(const_cast<uint8_t*>(m.data), m.size) != 0)
        std::fprintf(stderr, "munmap() failed, error = %s.\n", std::strerror(errno));
    m = {};
}

// Why the file mapped as `m` can no longer be read, or nullptr. Only the file mapped counts: a
// name removed or taken by another file since leaves the mapping with the file it had.
const char* changed_since_mapped(const std::string& path, const Mapping& m) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    if (uint64_t(st.st_dev) != m.device || uint64_t(st.st_ino) != m.inode) return nullptr;
    if (uint64_t(st.st_size) < m.size) return "the file shrank while in use";
    if (uint64_t(st.st_size) != m.size || mtime_ns(st) != m.mtime_ns)
        return "the file changed while in use";
    return nullptr;
}
#endif
// End of the file mapping.
// =============================================================================================

void free_entries(std::unique_ptr<TableEntry[]>& entries, int count) {
    for (int i = 0; i < count; ++i)
        for (Mapping& m : entries[i].mapping) unmap(m);
    entries.reset();
}

void free_registry() {
    {
        std::lock_guard lock(tbMutex());
        free_entries(registry().piece_entries, registry().num_piece);
        free_entries(registry().pawn_entries, registry().num_pawn);
    }
    registry().dirs.clear();
    registry().num_piece = registry().num_pawn = registry().num_hashed = 0;
    std::fill(std::begin(registry().hash), std::end(registry().hash), HashSlot{});
    registry().num_wdl = registry().num_dtz = registry().num_dtm = 0;
    registry().largest_dtm = 0;
    registry().notes.clear();
    TB_LARGEST = 0;
}

// Parses a mapped file into the entry's table of that kind. Allocation failures are caught
// here: they would otherwise leave the prober through a probe in the middle of a search.
bool parse_table(TableEntry& e, TableKind kind, const Mapping& m) {
    if (std::memcmp(m.data, MAGIC[kind], 4) != 0) return false;
    try {
        if (kind == WDL) {
            auto table = std::make_unique<WdlTable>();
            if (!parse_wdl(e, *table, m.data, m.size)) return false;
            e.wdl = std::move(table);
        } else if (kind == DTZ) {
            auto table = std::make_unique<DtzTable>();
            if (!parse_dtz(e, *table, m.data, m.size)) return false;
            e.dtz = std::move(table);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

uint64_t material_key(const Board& b, bool mirror) {
    const uint64_t types[5] = {b.pawns, b.knights, b.bishops, b.rooks, b.queens};
    uint64_t key = 0;
    for (int t = 0; t < 5; ++t) {
        key += uint64_t(std::popcount(types[t] & b.white)) * MATERIAL_CONSTANTS[int(mirror)][t];
        key += uint64_t(std::popcount(types[t] & b.black)) * MATERIAL_CONSTANTS[int(!mirror)][t];
    }
    return key;
}

TableEntry* find_entry(uint64_t key) {
    int i = int(key >> (64 - HASH_BITS));
    while (registry().hash[i].entry) {
        if (registry().hash[i].key == key) return registry().hash[i].entry;
        i = (i + 1) & (HASH_SLOTS - 1);
    }
    return nullptr;
}

bool ensure_ready(TableEntry& e, TableKind kind) {
    // A table whose file shrank after it became ready is failed for good.
    if (e.ready[kind].load(std::memory_order_acquire)) return !read_failed(e, kind);
    if (e.error[kind].load(std::memory_order_acquire)) return false;
    if (e.path[kind].empty()) return false;

    std::lock_guard lock(tbMutex());
    if (e.ready[kind].load(std::memory_order_relaxed)) return !read_failed(e, kind);
    if (e.error[kind].load(std::memory_order_relaxed)) return false;

    Mapping m;
    if (!map_file(e.path[kind], e.error[kind], m)) {
        e.error[kind].store(true, std::memory_order_release);
        return false;
    }
    const bool parsed = parse_table(e, kind, m);
    if (read_failed(e, kind)) {  // the file shrank under the parser, which read zeros
        unmap(m);
        return false;
    }
    if (!parsed) {
        std::fputs("Corrupted table.\n", stderr);
        unmap(m);
        e.error[kind].store(true, std::memory_order_release);
        return false;
    }
    e.mapping[kind] = m;
    e.ready[kind].store(true, std::memory_order_release);
    return true;
}

bool read_failed(const TableEntry& e, TableKind kind) {
    return e.error[kind].load(std::memory_order_acquire);
}

void tb_check_files() {
    std::lock_guard lock(tbMutex());
    auto check = [](const std::unique_ptr<TableEntry[]>& entries, int count) {
        for (int i = 0; i < count; ++i) {
            TableEntry& e = entries[i];
            for (TableKind kind : {WDL, DTZ}) {
                if (!e.mapping[kind].data || read_failed(e, kind)) continue;
                const char* reason = changed_since_mapped(e.path[kind], e.mapping[kind]);
                if (reason && !e.error[kind].exchange(true)) table_failed(e.path[kind], reason);
            }
        }
    };
    check(registry().piece_entries, registry().num_piece);
    check(registry().pawn_entries, registry().num_pawn);
}

bool tb_init(std::string_view path) {
    free_registry();
    if (path.empty() || path == "<empty>") return true;

    // Without the memory for the registry, no tables: the caller reports the failure.
    try {
        std::string dir;
        for (char c : path) {
            if (platform::is_path_list_separator(c)) {
                if (!dir.empty()) registry().dirs.push_back(dir);
                dir.clear();
            } else {
                dir += c;
            }
        }
        if (!dir.empty()) registry().dirs.push_back(dir);
        registry().piece_entries = std::make_unique<TableEntry[]>(MAX_PIECE_TABLES);
        registry().pawn_entries = std::make_unique<TableEntry[]>(MAX_PAWN_TABLES);
        register_all_tables();
    } catch (const std::bad_alloc&) {
        free_registry();
        return false;
    }
    return true;
}

std::vector<std::string> tb_notes() {
    return registry().notes;
}

TbCounts tb_counts() {
    TbCounts c;
    c.wdl = registry().num_wdl;
    c.dtz = registry().num_dtz;
    c.dtm = registry().num_dtm;
    auto count_mapped = [&](const std::unique_ptr<TableEntry[]>& entries, int n) {
        for (int i = 0; i < n; ++i)
            for (const Mapping& m : entries[i].mapping) c.mapped += m.data != nullptr;
    };
    count_mapped(registry().piece_entries, registry().num_piece);
    count_mapped(registry().pawn_entries, registry().num_pawn);
    return c;
}

}  // namespace velmar::syzygy
