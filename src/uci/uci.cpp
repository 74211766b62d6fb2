#include "uci.h"

#include "attacks.h"
#include "engine.h"
#include "platform.h"
#include "text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace velmar::uci {

namespace {

#if defined(_WIN32)
// The Windows C library has no getline, and reads stdin in text mode unless told otherwise: a
// Ctrl-Z byte would then end the conversation. In binary mode CR LF arrives as it was sent, and
// the CR goes as on Linux. Output lines end in LF alone, as on Linux: GUIs on Windows take
// either, while a CR at the end of a move confuses managers that run the exe under Wine.
void prepare_console() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

bool read_line(std::string& line) {
    line.clear();
    int c = EOF;
    while ((c = _getc_nolock(stdin)) != EOF && c != '\n') line += char(c);
    if (c == EOF && line.empty()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}
#else
void prepare_console() {
}

// Reads one line without its "\n" and then "\r"; false at end of input.
bool read_line(std::string& line) {
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = ::getline(&buffer, &capacity, stdin);
    if (length < 0) {
        std::free(buffer);
        return false;
    }
    line.assign(buffer, size_t(length));
    std::free(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}
#endif

constexpr const char* USAGE[] = {
    "usage: velmar [bench [DEPTH] [hce] [verbose] | --version | --help]",
    "",
    "Without arguments Velmar speaks UCI on standard input and output: add it to a chess GUI or",
    "a match manager as a UCI engine, or type commands (uci, position, go, d, perft, eval).",
    "",
    "  bench [DEPTH] [hce] [verbose]  search the 16 bench positions to DEPTH (default 11), with",
    "                                 the hand-written evaluation if hce; print the node count",
    "                                 (the search's signature) and the speed, and exit",
    "  --version                      print the version, build level, compiler, commit and",
    "                                 built-in network, and exit",
    "  --help                         print this text and exit",
};

void print_version(const BuildInfo& build, Output& out) {
    out.line(VERSION);
    // Why this level: picked for the processor the build was made on, or named by whoever built it.
    out.line(std::string("level    ") + VELMAR_LEVEL_NAME + " (" + VELMAR_LEVEL_WHY + ")");
    out.line(std::string("compiler ") + build.compiler);
    if (*build.commit) out.line(std::string("commit   ") + build.commit);
    out.line(std::string("network  ") + build.net_sha256_8 + " (sha256, built in)");
}

}  // namespace

int run(int argc, char** argv, const BuildInfo& build) {
    init_attacks();
    platform::fine_timer();
    prepare_console();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Output out;
    if (!args.empty() && args[0] == "--version") {
        print_version(build, out);
        return 0;
    }
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        for (const char* line : USAGE) out.line(line);
        return 0;
    }
    if (!args.empty() && args[0] == "bench") {
        run_bench(std::vector<std::string>(args.begin() + 1, args.end()), out);
        return 0;
    }
    out.line(std::string(VERSION) + " (" + VELMAR_LEVEL_NAME + ")");

    Engine engine(out);
    std::string line;
    while (read_line(line)) {
        // Stamped before anything else: a `go` measures its time from here.
        const auto received = std::chrono::steady_clock::now();
        // One bad byte, a Latin-1 path say, costs that line only: a GUI that never hears
        // again from its engine cannot tell why.
        if (!is_valid_utf8(line)) {
            out.line("info string ignored a line that is not valid UTF-8: " + printable(line));
            continue;
        }
        if (!engine.handle(std::string(trim(line)), received)) return 0;
    }
    engine.end_of_input();
    return 0;
}

}  // namespace velmar::uci
