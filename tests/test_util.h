// Helpers shared by the tests: positions from FEN, and reproducible random games that visit
// the awkward corners of the rules (captures, en passant, castling, promotions).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "movegen.h"
#include "position.h"

namespace velmar::test {

// What the system under test has. Windows keeps its FIFOs, the named pipes, apart from the
// directories, and has neither device files among them nor /proc; its path lists are separated
// by ';', as ':' follows drive letters. A file cannot be cut while it is mapped there.
#if defined(_WIN32)
inline constexpr bool FIFOS_IN_DIRECTORIES = false;
inline constexpr bool CUT_WHILE_MAPPED = false;
inline constexpr bool HAS_PROC = false;
inline constexpr const char* PATH_LIST = ";";
inline constexpr const char* DEVICE = "NUL";
#else
inline constexpr bool FIFOS_IN_DIRECTORIES = true;
inline constexpr bool CUT_WHILE_MAPPED = true;
inline constexpr bool HAS_PROC = true;
inline constexpr const char* PATH_LIST = ":";
inline constexpr const char* DEVICE = "/dev/zero";
#endif

inline Position fen(std::string_view text, bool chess960 = false) {
    Result<Position> pos = Position::from_fen(text, chess960);
    if (!pos.ok()) ADD_FAILURE() << text << ": " << pos.error().message;
    return pos.ok() ? pos.value() : Position::startpos(chess960);
}

using Rng = SplitMix64;

// Varied start points: the usual perft positions plus a few endgames.
inline const std::vector<std::string_view>& varied_fens() {
    static const std::vector<std::string_view> fens = {
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
        "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
        "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
        "8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1",
        "2K2r2/4P3/8/8/8/8/8/3k4 w - - 0 1",
        "r3k2r/8/3Q4/8/8/5q2/8/R3K2R b KQkq - 0 1",
        "8/P1k5/K7/8/8/8/8/8 w - - 0 1",
    };
    return fens;
}

// Chess960 start points, read with chess960 set: published perft positions, and open back
// ranks where the king castles onto its rook's square, swaps places with it, already stands on
// its target, or castles past a rook that shields it on the back rank.
inline const std::vector<std::string_view>& chess960_fens() {
    static const std::vector<std::string_view> fens = {
        "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9",
        "2nnrbkr/p1qppppp/8/1ppb4/6PP/3PP3/PPP2P2/BQNNRBKR w HEhe - 1 9",
        "1r1k2r1/pppppppp/8/8/8/8/PPPPPPPP/1R1K2R1 w GBgb - 0 1",
        "rk5r/p6p/8/8/8/8/P6P/RK5R w HAha - 0 1",
        "1rk3r1/1p4pp/8/8/8/8/1P3PPP/1RK3R1 w GBgb - 0 1",
        "2rk1r2/8/1b6/8/8/6B1/8/2RK1R2 b FCfc - 0 1",
        "r4k1r/8/8/8/8/8/8/qR2K1R1 w GBha - 0 1",
    };
    return fens;
}

// Plays up to `plies` random legal moves from `start`, calling visit(pos) at every position.
template <typename Visit>
void random_game(Position pos, Rng& rng, int plies, Visit&& visit) {
    for (int i = 0; i < plies; ++i) {
        visit(pos);
        MoveList moves;
        generate_all(pos, moves);
        if (moves.empty()) return;
        // Prefer noisy moves now and then so games reach promotions and en passant.
        MoveList noisy;
        generate_noisy(pos, noisy);
        Move m = (!noisy.empty() && rng.below(3) == 0) ? noisy[int(rng.below(noisy.size()))]
                                                        : moves[int(rng.below(moves.size()))];
        pos.make_move(m);
    }
}

// A scratch directory for file fixtures, removed with its contents when the test ends.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag)
        : root_(std::filesystem::temp_directory_path()
                / ("velmar_" + tag + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~ScratchDir() {
#if defined(_WIN32)
        for (HANDLE pipe : pipes_) CloseHandle(pipe);
#else
        for (int fd : held_)
            ::close(fd);
#endif
        std::filesystem::remove_all(root_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string str() const { return root_.string(); }
    std::string path(const std::string& name) const { return (root_ / name).string(); }

    // `bytes`, then a hole up to `length` when that is longer: a sparse terabyte costs no disk.
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes,
                     uint64_t length = 0) {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (length > bytes.size() && !extend_sparse(p, length))
            ADD_FAILURE() << "cannot extend " << p << " to " << length << " bytes";
        return p;
    }
    // A FIFO with a descriptor held open for reading and writing until the end of the test, so
    // that no open of it can wait for a writer: code that wrongly opens it fails its test
    // instead of hanging it.
    //
    // On Windows a named pipe, \\.\pipe\velmar_<pid>_<name>, whose server side the fixture holds,
    // in a few instances as each open takes one. There `name` cannot name a directory's entry.
    std::string fifo(const std::string& name) {
#if defined(_WIN32)
        const std::string p = R"(\\.\pipe\velmar_)" + std::to_string(::getpid()) + "_" + name;
        for (int i = 0; i < 4; ++i) {
            HANDLE pipe = CreateNamedPipeA(p.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE)
                ADD_FAILURE() << "CreateNamedPipe " << p;
            else
                pipes_.push_back(pipe);
        }
#else
        const std::string p = path(name);
        if (::mkfifo(p.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << p;
        const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            ADD_FAILURE() << "open " << p;
        else
            held_.push_back(fd);
#endif
        return p;
    }
    // A directory holding two files: on tmpfs its reported size is then 80 bytes, which passes
    // a size test meant for regular files (16 modulo 64).
    std::string directory(const std::string& name) {
        const std::string p = path(name);
        std::filesystem::create_directories(p);
        std::ofstream(p + "/a") << "a";
        std::ofstream(p + "/b") << "b";
        return p;
    }

private:
    // Windows allocates the clusters of a file extended past its data unless it is marked
    // sparse first, so a terabyte would not fit on the disk.
    static bool extend_sparse(const std::string& p, uint64_t length) {
#if defined(_WIN32)
        HANDLE file = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        DWORD returned = 0;
        LARGE_INTEGER end;
        end.QuadPart = LONGLONG(length);
        const bool ok =
            DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)
            && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
        CloseHandle(file);
        return ok;
#else
        std::error_code error;
        std::filesystem::resize_file(p, length, error);
        return !error;
#endif
    }

    std::filesystem::path root_;
#if defined(_WIN32)
    std::vector<HANDLE> pipes_;
#else
    std::vector<int> held_;
#endif
};

// The sanitizers reserve address space far beyond any limit a test would set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool CAN_LIMIT_MEMORY = false;
#else
inline constexpr bool CAN_LIMIT_MEMORY = true;
#endif

// Whether the tests run under Wine, which accepts a job's memory limit but does not enforce it.
inline bool under_wine() {
#if defined(_WIN32)
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// For a death-test child: lets the address space grow by about `extra_bytes` from here on, so
// that any larger allocation fails. Windows has no address space limit; a job object limits
// the memory a process commits instead, which fails an allocation just the same.
inline bool limit_address_space(uint64_t extra_bytes) {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return false;
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = SIZE_T(counters.PagefileUsage + extra_bytes);
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit)
           && AssignProcessToJobObject(job, GetCurrentProcess());
#else
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return false;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    if (!read) return false;
    const rlim_t limit = rlim_t(pages * uint64_t(::sysconf(_SC_PAGESIZE)) + extra_bytes);
    const rlimit rl{limit, limit};
    return ::setrlimit(RLIMIT_AS, &rl) == 0;
#endif
}

}  // namespace velmar::test
