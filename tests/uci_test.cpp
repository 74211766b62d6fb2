/*
 * Sends UCI lines to the engine and compares what comes back, mostly as exact text. Commands that
 * answer at once go through run_session, which feeds one Engine in this process and returns its
 * output as lines. Searches that must be watched, waited for or stopped go through test::Session,
 * which keeps its engine alive between lines. run_binary starts the real program for what lies
 * outside Engine: the banner, the flags and the reading of standard input. Parsing and formatting
 * functions are also called directly. Within a case the order of lines matters, since each command
 * acts on the state its predecessors left.
 */
#include "engine.h"
#include "session.h"
#include "test_util.h"
#include "text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmar::uci {
namespace {

using test::Session;

// Runs the lines through one Engine and returns every output line.
std::vector<std::string> run_session(const std::vector<std::string>& lines) {
    // The sink writes here by reference. Locals are destroyed in reverse order, so declaring this
    // first keeps it alive until the engine and its output are gone.
    std::vector<std::string> out;
    // One call may carry several lines, so the text is split to let tests index single lines.
    // getline drops the final newline: "a\nb" gives two entries, "a" and "b".
    Output output([&](const std::string& text) {
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        // A text that ends in a newline gets an extra empty entry, so "a\n" gives "a" and "" and
        // differs from "a". The empty() test comes first because back() on an empty string is
        // undefined.
        if (!text.empty() && text.back() == '\n') out.push_back("");
    });
    Engine engine(output);
    // handle returns false after quit, and the rest of the lines are then dropped, as the
    // program's own loop would do. Trimming happens here, before handle sees the line, which is
    // why "  uci  " works as a command.
    for (const std::string& line : lines)
        if (!engine.handle(std::string(trim(line)))) break;
    // Ends a search that is still running before the lines are returned, so its last output is in
    // the result.
    engine.end_of_input();
    return out;
}

// Runs the real program with the given standard input; returns its standard output.
std::string run_binary(const std::string& args, const std::string& input) {
    // One file per process and call: ctest runs tests of this binary side by side, and a shared
    // name lets one test read another's input.
    static int calls = 0;
    // The process id tells parallel test processes apart and the counter tells calls within one
    // process apart.
    std::string path = ::testing::TempDir() + "velmar_stdin_" + std::to_string(getpid()) + "_"
                       + std::to_string(++calls) + ".txt";
    // Binary mode keeps the bytes as given: tests send "\r\n" and invalid UTF-8, and text mode on
    // Windows would turn each "\n" into "\r\n".
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    std::string binary = VELMAR_BINARY;
#if defined(_WIN32)
    std::replace(binary.begin(), binary.end(), '/', '\\');  // cmd.exe reads '/' as a switch
#endif
    // popen gives a pipe in one direction, used here for the program's output, so the input has to
    // come from a file through the shell's redirection. Standard error is not redirected and so is
    // not part of the result.
    std::string cmd = binary + " " + args + " < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // Waits for the program to finish, so the input file is removed only after its reader is gone.
    // The exit status is dropped: callers judge a run by its output.
    pclose(p);
    std::remove(path.c_str());
    return out;
}

// The count and the positions are both part of the check: two id lines, thirty options at 2 to 31,
// then uciok at 32. A new option changes the count and moves the lines after it, so the indices
// here must be changed with it.
TEST(Uci, UciPrintsIdentityOptionsAndUciok) {
    auto out = run_session({"  uci  "});
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(out[0], "id name Velmar 0.1.0");
    EXPECT_EQ(out[1], "id author the Velmar authors");
    EXPECT_EQ(out[2], "option name Hash type spin default 16 min 1 max 262144");
    EXPECT_EQ(out[24], "option name GumbelTemp type spin default 0 min 0 max 200");
    EXPECT_EQ(out[25], "option name Ponder type check default false");
    EXPECT_EQ(out[26], "option name SyzygyProbeDepth type spin default 1 min 1 max 100");
    EXPECT_EQ(out[27], "option name Syzygy50MoveRule type check default true");
    EXPECT_EQ(out[28], "option name SyzygyProbeLimit type spin default 7 min 0 max 7");
    EXPECT_EQ(out[29], "option name UCI_Chess960 type check default false");
    EXPECT_EQ(out[30], "option name UCI_LimitStrength type check default false");
    EXPECT_EQ(out[31], "option name UCI_Elo type spin default 1500 min 800 max 2850");
    EXPECT_EQ(out[32], "uciok");
}

TEST(Uci, CommandTranscripts) {
    // `out` is the complete output for `in`, in order; an empty list means the engine must stay
    // silent.
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // Commands are case-sensitive, so "D" is unknown although "d" shows the board, and an unknown
    // line is echoed with its inner spaces kept. A move list stops at its first illegal move:
    // after e7e9 there is one message and d2d4 is not tried. After quit the isready is not
    // answered, because run_session stops feeding lines.
    const Case cases[] = {
        {{"isready"}, {"readyok"}},
        {{"   "}, {}},
        {{"D"}, {"info string unknown command: D"}},
        {{"foo  bar"}, {"info string unknown command: foo  bar"}},
        {{"position"}, {"info string expected 'startpos' or 'fen'"}},
        {{"position start"}, {"info string expected 'startpos' or 'fen'"}},
        {{"position fen"}, {"info string bad FEN: empty"}},
        {{"position fen 8/8/8/8/8/8/8/8 w - - 0 1"},
         {"info string bad FEN: each side needs exactly one king"}},
        {{"position startpos moves e2e4 e7e9 d2d4"}, {"info string illegal move e7e9"}},
        {{"quit", "isready"}, {}},
        // Input echoed in a message has its control bytes escaped, as FEN errors have: an
        // escape sequence must not reach the GUI's console.
        {{"foo\x1b[31m bar"}, {"info string unknown command: foo\\x1b[31m bar"}},
        {{"setoption name \x1b]0;owned\x07 value 1"},
         {"info string unknown option '\\x1b]0;owned\\x07'"}},
        {{"position startpos moves e2e4 \x1b[2J"}, {"info string illegal move \\x1b[2J"}},
        {{"setoption name Ponder value \x1b[5m"},
         {"info string Ponder takes true or false, not '\\x1b[5m'"}},
        {{"setoption name UCI_Elo value 9\x7f"},
         {"info string UCI_Elo takes a whole number from 800 to 2850, not '9\\x7f'"}},
    };
    // A new engine runs for each case, so a rejected position or option in one cannot affect the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in[0]);
        EXPECT_EQ(run_session(c.in), c.out);
    }
}

// Some GUIs write the promotion piece in upper case. It is the same move, in a move list and
// after searchmoves alike; a letter that names no promotion piece is still an illegal move.
TEST(Uci, PromotionLettersReadInEitherCase) {
    // Ends in "moves " so that a case can append its move list directly. The white pawn on e7 has
    // a free promotion square, and the black king on a2 is far enough away to have a quiet reply.
    const std::string position = "position fen 8/4P3/8/8/8/8/k7/4K3 w - - 0 1 moves ";
    // Returns the first FEN line, or an empty string if there is none, so a missing line shows up
    // as a failed comparison rather than as a bad index.
    auto fen_line = [](const std::vector<std::string>& out) {
        for (const std::string& l : out)
            if (l.rfind("FEN: ", 0) == 0) return l;
        return std::string();
    };
    // `first` is the message expected before the board; when it is empty the first line is not
    // checked. `fen` is the position after the moves that were accepted.
    struct Case {
        std::string moves, first, fen;
    };
    // The first case plays a reply after the promotion to show that the game goes on from the new
    // queen. The promotion is a pawn move and sets the halfmove clock to 0, a2b2 raises it to 1,
    // and Black's move takes the move number to 2: "w - - 1 2". In the last two cases the suffix
    // spoils the move, even for e1d1, which is legal without it, and the position stays as it was.
    const Case cases[] = {
        {"e7e8Q a2b2", "", "FEN: 4Q3/8/8/8/8/8/1k6/4K3 w - - 1 2"},
        {"e7e8R", "", "FEN: 4R3/8/8/8/8/8/k7/4K3 b - - 0 1"},
        {"e7e8B", "", "FEN: 4B3/8/8/8/8/8/k7/4K3 b - - 0 1"},
        {"e7e8N", "", "FEN: 4N3/8/8/8/8/8/k7/4K3 b - - 0 1"},
        {"e7e8q", "", "FEN: 4Q3/8/8/8/8/8/k7/4K3 b - - 0 1"},
        {"e7e8K", "info string illegal move e7e8K", "FEN: 8/4P3/8/8/8/8/k7/4K3 w - - 0 1"},
        {"e1d1Q", "info string illegal move e1d1Q", "FEN: 8/4P3/8/8/8/8/k7/4K3 w - - 0 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moves);
        const auto out = run_session({position + c.moves, "d"});
        ASSERT_FALSE(out.empty());
        if (!c.first.empty()) {
            EXPECT_EQ(out[0], c.first);
        }
        EXPECT_EQ(fen_line(out), c.fen);
    }
    // searchmoves leaves one root move, so the answer is known whatever the search thinks of it.
    // The move went in with an upper-case N and must come out in lower case, the form UCI uses.
    const auto searched = run_session(
        {"position fen 8/4P3/8/8/8/8/k7/4K3 w - - 0 1", "go depth 2 searchmoves e7e8N"});
    ASSERT_FALSE(searched.empty());
    // rfind with start 0 is a prefix test, used throughout for lines whose tail varies. Here a
    // ponder move may follow.
    EXPECT_EQ(searched.back().rfind("bestmove e7e8n", 0), 0u) << searched.back();
}

// Three things must hold together: e2e4 is kept although the next move is illegal, d2d4 after it
// is not played, and the later "position fen" without a FEN does not reset the board. Black to
// move in the expected FEN shows that exactly one move was made.
TEST(Uci, PositionKeepsMovesBeforeAnIllegalOneAndBadFenKeepsOld) {
    auto out = run_session({"position startpos moves e2e4 e7e9 d2d4", "position fen", "d"});
    EXPECT_EQ(out[0], "info string illegal move e7e9");
    EXPECT_EQ(out[1], "info string bad FEN: empty");
    // The board is printed before the FEN, so the line is searched for instead of being taken from
    // a fixed index.
    bool found = false;
    for (const std::string& l : out)
        found |= l == "FEN: rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
    EXPECT_TRUE(found);

    // "display" is a second name for "d". The indices fix the layout of the board text: rank 8
    // first, the FEN at 11, the hash at 12. Other tests here rely on the FEN being at 11. The hash
    // is checked by its label, not its value.
    auto both = run_session({"position fen 4k3/8/8/8/8/8/4P3/4K3 w - - 0 1 moves e2e4", "display"});
    EXPECT_EQ(both[0], " 8  . . . . k . . .");
    EXPECT_EQ(both[11], "FEN: 4k3/8/8/8/4P3/8/8/4K3 b - - 0 1");
    EXPECT_EQ(both[12].substr(0, 6), "Hash: ");
    EXPECT_EQ(both[13], "");  // display ends with an empty line
}

// Whatever the reason for the rejection, the message comes through whole and the earlier
// position, moves included, stays.
TEST(Uci, RejectedFenKeepsThePreviousPosition) {
    struct Case {
        std::string fen, message;
    };
    // The second board has 27 white pieces: 6, 2, 3, four ranks of 2, and 8. In the third, the two
    // bytes c3 a9 form one valid UTF-8 character, which is shown whole instead of as its first
    // byte; in the fourth, the escape byte is a control character and is written out as \x1b.
    const Case cases[] = {
        {"4k3/8/8/8/8/8/8/P3K3 w - - 0 1", "info string bad FEN: pawn on the first or last rank"},
        {"k1QQQQQQ/ppQ4Q/QQ5Q/Q6Q/Q6Q/Q6Q/Q6Q/QQQQQQQK w - - 0 1",
         "info string bad FEN: white has more than 16 pieces"},
        {"4k3/8/8/8/8/8/8/4K\xc3\xa9 w - - 0 1", "info string bad FEN: bad piece '\xc3\xa9'"},
        {"4k3/8/8/8/8/8/8/4K3 w\x1b[2J - - 0 1", "info string bad FEN: bad side 'w\\x1b[2J'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // e2e4 is played first so that the kept position differs from the start position. A reset
        // to the start would otherwise pass unnoticed.
        auto out = run_session({"position startpos moves e2e4", "position fen " + c.fen, "d"});
        ASSERT_GE(out.size(), 13u);
        EXPECT_EQ(out[0], c.message);
        EXPECT_EQ(out[12], "FEN: rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
    }
}

// FEN counters that cannot be read take their defaults, 0 and 1, as GUIs and EPD files write
// them ("- -", operations in their place, or nothing); a number too large for its field would
// wrap, so it is refused and the earlier position stays.
TEST(Uci, FenCountersThatCannotBeReadTakeTheirDefaults) {
    const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR";
    // `messages` holds the lines expected before the board. It is empty when the FEN is accepted.
    struct Case {
        std::string fen;
        std::vector<std::string> messages;
        std::string shown;  // the FEN line of `d`
    };
    // A counter is replaced on its own: "- 5" keeps the 5 as halfmove clock and gives the missing
    // move number its default 1. With "- - -" the word "moves" is still found and e2e4 is played.
    // In the last case 70000 would wrap to 4464 in 16 bits, and the FEN shown is that of the
    // earlier position after g1f3.
    const Case cases[] = {
        {start + " w KQkq - - -", {}, "FEN: " + start + " w KQkq - 0 1"},
        {start + " w KQkq -", {}, "FEN: " + start + " w KQkq - 0 1"},
        {start + " w KQkq - 5", {}, "FEN: " + start + " w KQkq - 5 1"},
        {start + " w KQkq - bm e4; id \"start\";", {}, "FEN: " + start + " w KQkq - 0 1"},
        {start + " w KQkq - - - moves e2e4",
         {},
         "FEN: rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"},
        {start + " w KQkq - 70000 1",
         {"info string bad FEN: bad halfmove clock '70000' (0 to 65535)"},
         "FEN: rnbqkbnr/pppppppp/8/8/8/5N2/PPPPPPPP/RNBQKB1R b KQkq - 1 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        auto out = run_session({"position startpos moves g1f3", "position fen " + c.fen, "d"});
        // The board's FEN is its twelfth line, so the output needs twelve lines beyond the
        // messages.
        ASSERT_GE(out.size(), c.messages.size() + 12);
        // Iterator offsets are signed, hence the cast. With no messages this compares two empty
        // lists; an unexpected message is then caught by the next check, because it would push the
        // FEN away from index 11.
        EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + long(c.messages.size())),
                  c.messages);
        EXPECT_EQ(out[c.messages.size() + 11], c.shown);
    }
}

TEST(Uci, PerftDividesAndTotals) {
    // White has six moves, four by the king (d1, f1, d2, f2) and two by the pawn. Black's king has
    // five replies to each, so the total is 6 * 5 = 30 and the line for e1d1 shows 5.
    auto out = run_session({"position fen 4k3/8/8/8/8/8/4P3/4K3 w - - 0 1", "perft 2"});
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "e1d1: 5");  // king moves come first
    EXPECT_EQ(out[out.size() - 2], "");
    // The total is followed by timing, which varies between runs, so the check ends at the opening
    // bracket.
    EXPECT_EQ(out.back().rfind("Nodes searched: 30  (", 0), 0u) << out.back();

    // A missing, zero or unreadable depth is run as depth 1. From the start position that is 20
    // moves, an empty line and the total, 22 lines.
    for (const char* line : {"perft", "perft 0", "perft x"}) {
        SCOPED_TRACE(line);
        auto depth1 = run_session({line});
        ASSERT_EQ(depth1.size(), 22u);
        EXPECT_EQ(depth1[0], "b1a3: 1");
        EXPECT_EQ(depth1.back().rfind("Nodes searched: 20  (", 0), 0u);
    }
}

// UCI_Chess960 changes how the next position is read and how moves and FEN are written: the
// king takes its own rook, castling rights name rook files. Switching back restores e1g1.
TEST(Uci, Chess960ReadsAndWritesKingTakesRook) {
    // The text stops after the side to move because the castling field that follows depends on the
    // option: "ha" names the files of Black's rooks, "kq" is the usual form. The counters are "5
    // 4" in both: four quiet moves since e7e5 plus the castling, and Black still has to make its
    // fourth move.
    const std::string castled = "FEN: rnbqk2r/pppp1ppp/5n2/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQ1RK1 b ";
    const std::string moves = " moves e2e4 e7e5 g1f3 g8f6 f1c4 f8c5 ";
    auto find = [](const std::vector<std::string>& out, const std::string& line) {
        return std::find(out.begin(), out.end(), line) != out.end();
    };
    // The option has to come before the position, since it decides how that line's moves are read.
    auto on = run_session(
        {"setoption name UCI_Chess960 value true", "position startpos" + moves + "e1h1", "d"});
    EXPECT_TRUE(find(on, castled + "ha - 5 4"));
    // With the option on, e1g1 is not another way to castle. The message is at index 0, so setting
    // the option has to print nothing.
    auto refused = run_session(
        {"setoption name UCI_Chess960 value true", "position startpos" + moves + "e1g1", "d"});
    EXPECT_EQ(refused[0], "info string illegal move e1g1");
    // Turning the option on and off again must leave nothing behind: the same game castles with
    // e1g1 and the rights are written as letters for the sides.
    auto off = run_session({"setoption name UCI_Chess960 value true",
                            "setoption name UCI_Chess960 value false",
                            "position startpos" + moves + "e1g1", "d"});
    EXPECT_TRUE(find(off, castled + "kq - 5 4"));

    // Perft lists castling as the king taking its rook; X-FEN input comes back as Shredder-FEN.
    auto perft =
        run_session({"setoption name UCI_Chess960 value true",
                     "position fen r3k2r/8/8/8/8/8/8/1R2K1R1 w KQkq - 0 1", "perft 1", "d"});
    EXPECT_TRUE(find(perft, "e1g1: 1"));
    EXPECT_TRUE(find(perft, "e1b1: 1"));
    EXPECT_TRUE(find(perft, "FEN: r3k2r/8/8/8/8/8/8/1R2K1R1 w GBha - 0 1"));

    // The only legal move castles with the king already on its target square: the rook goes
    // from h1 to f1 and the king stays on g1.
    Session s;
    s.send("setoption name UCI_Chess960 value true");
    s.send("position fen k4r2/8/8/8/8/7p/7P/6KR w H - 0 1");
    s.send("go depth 3");
    s.end();
    // Counting both the general and the exact prefix shows that there was one answer and that it
    // was the castling move, written as king to its rook's square.
    EXPECT_EQ(s.starting("bestmove").size(), 1u);
    EXPECT_EQ(s.starting("bestmove g1h1").size(), 1u);
}

// A line that is not valid UTF-8 is reported, escaped, and the loop goes on with the next.
TEST(Uci, ProgramPrintsBannerAndGoesOnAfterInvalidUtf8) {
    // The banner is printed by the program and not by Engine, so it appears in run_binary's output
    // but not in run_session's. The level name is a string literal from the build and is joined to
    // the text at compile time.
    const std::string banner = "Velmar 0.1.0 (" VELMAR_LEVEL_NAME ")\n";
    // The first line ends in "\r\n" and is still read as isready, so the carriage return is
    // stripped. Both readyok lines must be present: the second shows that the loop survived the
    // bad line.
    std::string out = run_binary("", "isready\r\n\xff\xfe\nisready\n");
    EXPECT_EQ(out, banner
                       + "readyok\n"
                         "info string ignored a line that is not valid UTF-8: \\xff\\xfe\n"
                         "readyok\n");
    // The byte f6 is a Latin-1 letter and is not valid UTF-8 in this place. The whole line is set
    // aside, so no tablebase message appears; in the echo only the bad byte is escaped.
    out = run_binary("", "setoption name SyzygyPath value /home/j\xf6rg/tb\nisready\n");
    EXPECT_EQ(out, banner
                       + "info string ignored a line that is not valid UTF-8: setoption name "
                         "SyzygyPath value /home/j\\xf6rg/tb\n"
                         "readyok\n");
}

// The informational flags answer and exit without reading standard input, which holds a
// command the UCI loop would answer. The network named is the one whose digest the data folder
// records beside it.
TEST(Uci, VersionAndHelpPrintAndExit) {
    // Reading one word takes the digest and leaves out a file name that may follow it.
    std::ifstream sha_file(std::string(VELMAR_TEST_DATA) + "/../../data/velmar.nnue.sha256");
    std::string sha;
    sha_file >> sha;
    // A SHA-256 digest is 64 hex digits. A missing file leaves the string empty and stops the test
    // here, before the text built from its first eight digits could match too much.
    ASSERT_EQ(sha.size(), 64u);
    struct Case {
        std::string args;
        std::vector<std::string> contains;
    };
    // `contains` lists pieces of text to look for in any position, because the compiler line and
    // the rest of the network line depend on the build. The leading newlines tie a label to the
    // start of its line.
    const Case cases[] = {
        {"--version",
         {"Velmar 0.1.0\n", "\nlevel    " VELMAR_LEVEL_NAME " (" VELMAR_LEVEL_WHY ")\n",
          "\ncompiler ", "\nnetwork  " + sha.substr(0, 8) + " "}},
        {"--help", {"usage: velmar [bench [DEPTH] [hce] [verbose] | --version | --help]\n"}},
        {"-h", {"usage: velmar ", "  bench [DEPTH] [hce] [verbose]  "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The input would make the UCI loop print uciok, so its absence below shows that the flag
        // ended the program before the loop.
        const std::string out = run_binary(c.args, "uci\n");
        for (const std::string& text : c.contains)
            EXPECT_NE(out.find(text), std::string::npos) << out;
        EXPECT_EQ(out.find("uciok"), std::string::npos) << out;
    }
}

bool bestmove_is_legal(const std::string& line, const Position& pos) {
    // Only the second word is looked at, so a ponder move after it is not checked. `pos` must be
    // the position that was searched, since the same text can be legal in one position and not in
    // another.
    std::vector<std::string> words = split_words(line);
    if (words.size() < 2 || words[0] != "bestmove") return false;
    return bool(pos.parse_uci_move(words[1]));
}

// Ids of this process's threads named "search".
std::vector<std::string> search_thread_ids() {
    std::vector<std::string> ids;
    // Linux lists the threads of a process here, one directory for each id, with the thread's name
    // in its `comm` file.
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return ids;
    while (dirent* e = readdir(dir)) {
        // Skips "." and "..", which are not thread ids.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread that ends between the listing and this read gives no name and is simply left
        // out.
        if (std::getline(comm, name) && name == "search") ids.push_back(e->d_name);
    }
    closedir(dir);
    // The directory has no promised order. Sorting lets two lists be compared with ==.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The engine starts its search thread once and keeps it for every go, however each ended;
// the thread goes with the engine.
TEST(Uci, OneSearchThreadServesEveryGo) {
    if (!test::HAS_PROC) GTEST_SKIP() << "counts the threads named in /proc/self/task";
    // Taken before the session exists, so that search threads left by something else in the
    // process do not disturb the counts.
    const std::vector<std::string> before = search_thread_ids();
    {
        // The session lives in its own block so that its destructor has run by the last
        // comparison, which checks that the thread is gone.
        Session s;
        const std::vector<std::string> with = search_thread_ids();
        // The extra thread is there before the first go is sent.
        EXPECT_EQ(with.size(), before.size() + 1);
        // The four searches cover a depth, no bound, a node count and a time, so they may end by
        // themselves or by the stop.
        for (const char* go : {"go depth 3", "go infinite", "go nodes 3000", "go movetime 5"}) {
            SCOPED_TRACE(go);
            s.send(go);
            s.send("stop");
            s.end();
            // Ids are compared, not just their number: a thread ended and replaced by another
            // would keep the count but change the id.
            EXPECT_EQ(search_thread_ids(), with);
        }
        EXPECT_EQ(s.starting("bestmove").size(), 4u);
    }
    EXPECT_EQ(search_thread_ids(), before);
}

TEST(Uci, InfiniteSearchAnswersIsreadyAndWaitsForStop) {
    Session s;
    s.send("go infinite");
    // The answer is looked for directly after the line is sent, so isready has to be handled while
    // the search runs on its own thread. No bestmove may be out yet, since an infinite search must
    // wait for stop even if it has nothing left to do.
    s.send("isready");
    EXPECT_FALSE(s.starting("readyok").empty());
    EXPECT_TRUE(s.starting("bestmove").empty());
    EXPECT_TRUE(s.engine().searching());
    s.send("stop");
    // Nothing waits between stop and this read: stop has to return only after the bestmove has
    // been printed and the search has ended.
    auto best = s.starting("bestmove");
    ASSERT_EQ(best.size(), 1u);
    EXPECT_TRUE(bestmove_is_legal(best[0], Position::startpos())) << best[0];
    EXPECT_FALSE(s.engine().searching());
}

TEST(Uci, SecondGoEndsTheFirstAndQuitPrintsBestmove) {
    Session s;
    s.send("position startpos moves e2e4");
    s.send("go infinite");
    // Sent while the infinite search is running. The engine must end that search and let it print
    // its move before the new one begins, so two goes give two bestmoves.
    s.send("go depth 4");
    s.send("isready");
    // send passes on the engine's false, the signal for the input loop to end.
    EXPECT_FALSE(s.send("quit"));
    auto lines = s.lines();
    std::vector<size_t> at;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("bestmove", 0) == 0) at.push_back(i);
    // Guards at[0] below as well as checking the count.
    ASSERT_EQ(at.size(), 2u);
    // The second search starts over at depth 1 only after the first printed its move.
    auto depth1 = std::find_if(lines.begin() + at[0], lines.end(), [](const std::string& l) {
        return l.rfind("info depth 1 ", 0) == 0;
    });
    EXPECT_NE(depth1, lines.end());
    // Both searches started after e2e4, so the moves must be legal for Black. A move for the start
    // position, which would mean the position was lost, fails the check.
    Position pos = Position::startpos();
    pos.make_move(pos.parse_uci_move("e2e4"));
    for (size_t i : at) EXPECT_TRUE(bestmove_is_legal(lines[i], pos)) << lines[i];
}

TEST(Uci, EndOfInputStopsAnInfiniteSearch) {
    Session s;
    s.send("go infinite");
    s.end();
    EXPECT_EQ(s.starting("bestmove").size(), 1u);
}

// At end of input nobody is left to send stop: a go without a bound is stopped, a bounded one
// runs to its end. Either way exactly one bestmove, and the engine is idle again.
TEST(Uci, EndOfInputStopsUnboundedSearchesAndFinishesBoundedOnes) {
    // `ends_alone` is true when the search has a bound of its own and must not be cut short at end
    // of input.
    struct Case {
        const char* go;
        bool ends_alone;
    };
    // "infinite" outweighs a depth given with it, so that search still needs stopping, while "mate
    // 2 depth 4" is bounded by its depth alone.
    const Case CASES[] = {
        {"go", false},
        {"go mate 2", false},  // mate is not read as a limit
        {"go infinite", false},
        {"go infinite depth 3", false},
        {"go searchmoves e2e4 d2d4", false},
        {"go ponder", false},
        {"go btime 1000 binc 10", false},  // white to move: black's clock bounds nothing
        {"go depth 5", true},
        {"go mate 2 depth 4", true},
        {"go movetime 100", true},
        {"go wtime 1000 btime 1000", true},
        {"go nodes 5000", true},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.go);
        const std::vector<std::string> words = split_words(c.go);
        // The word "go" is cut off because parse_go takes the arguments. For a bare "go" the range
        // is empty. The start position matches the one a new session searches.
        const SearchLimits limits =
            parse_go({words.begin() + 1, words.end()}, Position::startpos()).limits;
        // The rule is checked directly first and then through a real run, so a failure shows
        // whether the decision or the handling of it is wrong.
        EXPECT_EQ(ends_without_stop(limits), c.ends_alone);
        Session s;
        s.send(c.go);
        s.end();
        EXPECT_FALSE(s.engine().searching());
        EXPECT_EQ(s.starting("bestmove").size(), 1u);
        // The last info line must name the full depth, which shows that the end of input did not
        // cut the search: "go depth 5" has to reach "info depth 5 ". "go infinite depth 3" also
        // has a depth but may be stopped sooner, so it is left out.
        if (limits.depth && c.ends_alone) {
            auto infos = s.starting("info depth ");
            ASSERT_FALSE(infos.empty());
            EXPECT_EQ(infos.back().rfind("info depth " + std::to_string(*limits.depth) + " ", 0),
                      0u);
        }
    }
}

TEST(Uci, ProgramEndsAtEndOfInputDuringAnySearch) {
    // None of the inputs contains quit. That run_binary returns at all is half of the check, since
    // it reads until the program closes its output.
    for (const char* input : {"go\n", "go mate 2\n", "go infinite\n", "go depth 3\n"}) {
        SCOPED_TRACE(input);
        const std::string out = run_binary("", input);
        EXPECT_NE(out.find("\nbestmove "), std::string::npos) << out;
    }
}

// The time of a go runs from when its line was read, which the loop passes in.
TEST(Uci, GoCountsItsTimeFromWhenTheLineWasRead) {
    Session s;
    // The start is set two minutes back with a limit of one minute, so the time is already used up
    // when the search begins. It must still finish an iteration and answer with a move.
    s.engine().handle("go movetime 60000",
                      std::chrono::steady_clock::now() - std::chrono::minutes(2));
    s.wait_for({"bestmove"});
    const auto infos = s.starting("info depth ");
    ASSERT_FALSE(infos.empty());
    const std::vector<std::string> w = split_words(infos.front());
    const auto time = std::find(w.begin(), w.end(), "time");
    // Makes sure that a word follows "time" before it is read. An unreadable number becomes 0 in
    // the last check and fails there.
    ASSERT_TRUE(time != w.end() && time + 1 != w.end()) << infos.front();
    // Two minutes are 120000 ms. A clock started when the search began would show only a few
    // milliseconds here.
    EXPECT_GE(parse_u64(time[1]).value_or(0), 120'000u) << infos.front();
}

// A huge limit is a long search. The deadline used to overflow, and the search stopped by
// depth 6; now it goes on past depth 10 and still answers stop.
TEST(Uci, HugeTimeLimitsSearchUntilStop) {
    // The limits are a time far beyond any game, the largest signed 64-bit value, and a number
    // that does not fit in 64 bits at all.
    for (const char* go : {"go movetime 10000000000000", "go wtime 9223372036854775807 btime 1",
                           "go movetime 99999999999999999999999"}) {
        SCOPED_TRACE(go);
        Session s;
        s.send(go);
        // Waits for either line, so a search that stops too early ends the wait and fails the next
        // check instead of hanging the test.
        s.wait_for({"info depth 10 ", "bestmove"});
        EXPECT_TRUE(s.starting("bestmove").empty());
        EXPECT_TRUE(s.engine().searching());
        s.send("stop");
        EXPECT_EQ(s.starting("bestmove").size(), 1u);
    }
}

// A root without moves still gets a score line, mated or stalemated, and then a null move.
TEST(Uci, RootsWithoutMovesGiveAScoreAndNullBestmove) {
    struct Case {
        const char* fen;
        const char* go;
        const char* info;
    };
    // The second root is mate with the halfmove clock at 100, and mate comes before the fifty-move
    // rule, so the score is mate and not a draw. The last two are stalemates and score 0. The
    // limits differ between cases because the answer must not depend on the kind of go.
    const Case cases[] = {
        {"rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", "go depth 5",
         "info depth 0 score mate 0"},
        {"k7/1Q6/1K6/8/8/8/8/8 b - - 100 90", "go wtime 1000 btime 1000",
         "info depth 0 score mate 0"},
        {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "go depth 5", "info depth 0 score cp 0"},
        {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "go nodes 100", "info depth 0 score cp 0"},
    };
    for (const Case& c : cases) {
        // With helper threads there must still be one score line and one bestmove.
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE(std::string(c.fen) + ", " + c.go + ", Threads " + threads);
            Session s;
            s.send(std::string("setoption name Threads value ") + threads);
            s.send(std::string("position fen ") + c.fen);
            // Clears what the setup lines may have printed, so the comparison below covers the
            // output of go alone.
            s.take();
            s.send(c.go);
            s.end();
            EXPECT_EQ(s.lines(), (std::vector<std::string>{c.info, "bestmove 0000"}));
        }
    }
}

// Everything but the clock-dependent fields.
std::vector<std::string> without_timing(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        std::vector<std::string> w = split_words(l);
        std::string kept;
        for (size_t i = 0; i < w.size(); ++i) {
            // Drops the name and the value after it: "depth 3 nps 900 time 4 pv e2e4" becomes
            // "depth 3 pv e2e4 ". A name at the very end, with no value, is kept. The trailing
            // space does no harm, as both sides of a comparison pass through here.
            if ((w[i] == "nps" || w[i] == "time") && i + 1 < w.size()) {
                ++i;
                continue;
            }
            kept += w[i] + " ";
        }
        out.push_back(kept);
    }
    return out;
}

TEST(Uci, SameSearchAfterUcinewgamePrintsSameLines) {
    // Both evaluators are run, since each could keep state of its own from one search to the next.
    for (const char* eval : {"true", "false"}) {
        SCOPED_TRACE(eval);
        Session s;
        s.send(std::string("setoption name UseNNUE value ") + eval);
        std::vector<std::vector<std::string>> runs;
        for (int i = 0; i < 2; ++i) {
            // Marks where this run's output begins. The session keeps its lines, so the second run
            // would otherwise include the first.
            size_t before = s.lines().size();
            // Without this the second run would start with what the first one learned, and its
            // node counts and scores could differ.
            s.send("ucinewgame");
            s.send("position startpos moves d2d4");
            // A node limit stops at the same point on each run; a time limit would depend on the
            // speed of the machine.
            s.send("go nodes 5000");
            s.end();  // joins the finite search without stopping it
            auto lines = s.lines();
            runs.push_back(without_timing({lines.begin() + long(before), lines.end()}));
        }
        EXPECT_EQ(runs[0], runs[1]);
        // Equal but nearly empty outputs would prove nothing, so there must be more than two
        // lines.
        EXPECT_GT(runs[0].size(), 2u);
    }
}

TEST(Uci, ScoresAndInfoLinesFormatExactly) {
    // Mate scores count down from 32000 by one for each ply, and are printed in moves, rounded up:
    // 31990 is 10 plies away, 5 moves, and 31999 is 1 ply, 1 move. The sign follows the side being
    // mated. 31871 is 129 plies below 32000 and already counts as an ordinary score.
    EXPECT_EQ(format_score(31990), "mate 5");
    EXPECT_EQ(format_score(-31990), "mate -5");
    EXPECT_EQ(format_score(31999), "mate 1");
    EXPECT_EQ(format_score(-32000), "mate 0");
    EXPECT_EQ(format_score(31871), "cp 31871");
    EXPECT_EQ(format_score(-31871), "cp -31871");

    IterationInfo info;
    info.depth = 7;
    info.seldepth = 9;
    info.score = 35;
    info.nodes = 5000;
    // A time of 0 is counted as 1 ms for the speed, which avoids dividing by zero: 5000 nodes give
    // 5000000 nps. With the 10 ms used further down it is 500000.
    info.time = 0;
    info.hashfull = 3;
    // Squares count from a1 = 0 along the ranks, so 12 is e2, 28 is e4, 52 is e7 and 36 is e5.
    info.pv = {Move(12, 28, kind::DOUBLE_PUSH), Move(52, 36, kind::DOUBLE_PUSH)};
    EXPECT_EQ(format_info(info), "info depth 7 seldepth 9 score cp 35 nodes 5000 nps 5000000 "
                                 "hashfull 3 tbhits 0 time 0 pv e2e4 e7e5");
    // This flag adds the "multipv" field as well as "wdl"; neither is in the line above. An empty
    // line of moves still prints "pv " with its space.
    info.has_wdl = true;
    info.wdl = {500, 300, 200};
    info.time = 10;
    info.pv.clear();
    EXPECT_EQ(format_info(info), "info depth 7 seldepth 9 multipv 1 score cp 35 wdl 500 300 200 "
                                 "nodes 5000 nps 500000 hashfull 3 tbhits 0 time 10 pv ");
    // Without a best move the null move 0000 is printed, and without a ponder move the word
    // "ponder" is left out.
    EXPECT_EQ(format_bestmove(NO_MOVE, NO_MOVE), "bestmove 0000");
    EXPECT_EQ(format_bestmove(Move(12, 28, 1), NO_MOVE), "bestmove e2e4");
    EXPECT_EQ(format_bestmove(Move(12, 28, 1), Move(52, 36, 1)), "bestmove e2e4 ponder e7e5");
}

TEST(Uci, GoalLinesPickWinDrawAndLose) {
    EXPECT_TRUE(format_goals({}).empty());
    // The fields are score, win, draw and loss in thousandths, and the move, so 523 prints as
    // W52.3. The first two moves tie for the highest win share and the score decides, 60 against
    // 50. The draw line takes the highest draw share, 893, and the lose line the highest loss
    // share, 700.
    std::vector<GoalLine> lines = {
        {50, 523, 400, 77, Move(12, 28, 1)},   // e2e4
        {60, 523, 300, 177, Move(11, 27, 1)},  // d2d4: same win, higher score
        {-20, 100, 893, 7, Move(6, 21, 0)},    // g1f3
        {-90, 100, 200, 700, Move(1, 16, 0)},  // b1a3
    };
    EXPECT_EQ(format_goals(lines), (std::vector<std::string>{
                                       "info string velmar win d2d4 W52.3 D30.0 L17.7",
                                       "info string velmar draw g1f3 W10.0 D89.3 L0.7",
                                       "info string velmar lose b1a3 W10.0 D20.0 L70.0",
                                   }));
}

TEST(Uci, GoArgumentsBecomeLimits) {
    // Black has to be on move for the first case, which checks that the clock of the side to move
    // is used.
    Position black = Position::startpos();
    black.make_move(black.parse_uci_move("e2e4"));
    auto go = [&](const std::string& args, const Position& pos) {
        return parse_go(split_words(args), pos).limits;
    };
    // Black's 2000 is taken and White's increment of 5 is not, so the increment stays 0.
    SearchLimits l = go("wtime 1000 btime 2000 winc 5", black);
    EXPECT_EQ(l.time, 2000u);
    EXPECT_EQ(l.inc, 0u);
    // Values out of range are raised to the smallest that makes sense: the clock to 0, and moves
    // to go, nodes and move time to 1. The unreadable increment counts as 0. A negative depth is
    // kept as it is.
    l = go("wtime -5 winc x movestogo 0 nodes 0 movetime -3 depth -2", Position::startpos());
    EXPECT_EQ(l.time, 0u);
    EXPECT_EQ(l.inc, 0u);
    EXPECT_EQ(l.movestogo, 1);
    EXPECT_EQ(l.nodes, 1u);
    EXPECT_EQ(l.movetime, 1u);
    EXPECT_EQ(l.depth, -2);
    // "infinite" is not swallowed as the value of "depth": the depth stays unset and the word is
    // still read as its own argument.
    l = go("depth infinite", Position::startpos());
    EXPECT_FALSE(l.depth.has_value());
    EXPECT_TRUE(l.infinite);
    // The illegal e2e5 is dropped without ending the line, so the list has two moves and the depth
    // after it is read.
    l = go("searchmoves e2e4 d2d4 e2e5 depth 5 ponder", Position::startpos());
    EXPECT_EQ(l.searchmoves.size(), 2u);
    EXPECT_EQ(l.depth, 5);
    // The 3 must not end up in some other limit, and a go with mate alone counts as having no
    // bound.
    l = go("mate 3", Position::startpos());
    EXPECT_FALSE(l.depth || l.nodes || l.movetime || l.time || l.infinite);
    // perft is found between other arguments and takes its own number, 2, not the 3 of depth.
    // Without a number its depth is 1.
    GoCommand p = parse_go(split_words("depth 3 perft 2 infinite"), Position::startpos());
    EXPECT_EQ(p.perft_depth, 2u);
    EXPECT_EQ(parse_go(split_words("perft"), Position::startpos()).perft_depth, 1u);
    EXPECT_TRUE(parse_go(split_words("wtime 10 ponder btime 9"), Position::startpos()).ponder);
    EXPECT_FALSE(parse_go(split_words("wtime 10 btime 9"), Position::startpos()).ponder);
}

// Numbers beyond any clock are read as MAX_CLOCK_MS (about 35 years) and beyond 64 bits as
// the largest value, so a huge limit gives a long search with a finite, overflow-free budget.
TEST(Uci, HugeGoNumbersBecomeLongFiniteLimits) {
    // Written as unsigned 64-bit because a year in milliseconds, 31536000000, does not fit in 32
    // bits.
    constexpr uint64_t YEAR_MS = 365ull * 24 * 3600 * 1000;
    // The optional fields are what parse_go must give, with no value meaning that the limit stays
    // unset. `min_hard_ms` is the least hard limit that the time budget may then have.
    struct Case {
        const char* args;
        std::optional<uint64_t> movetime, time, nodes;
        uint64_t inc;
        std::optional<int32_t> depth;
        uint64_t min_hard_ms;  // 0: no time limit to check
    };
    const std::nullopt_t none = std::nullopt;
    // A large negative move time is first held at the smallest 64-bit value and then raised to 1.
    // 1099511627775 ms, one below 2 to the 40th, is passed through unchanged. "1e9" is not a whole
    // number, so the clock stays unset instead of being read as 1. Depths stop at the 32-bit
    // limits, node counts at the largest signed 64-bit value.
    const Case CASES[] = {
        {"movetime 10000000000000", MAX_CLOCK_MS, none, none, 0, none, YEAR_MS},
        {"movetime 99999999999999999999999", MAX_CLOCK_MS, none, none, 0, none, YEAR_MS},
        {"movetime -99999999999999999999999", 1, none, none, 0, none, 1},
        {"wtime 9223372036854775807 winc 99999999999999999999", none, MAX_CLOCK_MS, none,
         MAX_CLOCK_MS, none, YEAR_MS},
        {"wtime 1099511627775 winc 5", none, 1'099'511'627'775, none, 5, none, YEAR_MS},
        {"wtime 1e9", none, none, none, 0, none, 0},
        {"nodes 99999999999999999999", none, none, uint64_t(INT64_MAX), 0, none, 0},
        {"depth 99999999999999999999", none, none, none, 0, INT32_MAX, 0},
        {"depth -99999999999999999999", none, none, none, 0, INT32_MIN, 0},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.args);
        const SearchLimits l = parse_go(split_words(c.args), Position::startpos()).limits;
        EXPECT_EQ(l.movetime, c.movetime);
        EXPECT_EQ(l.time, c.time);
        EXPECT_EQ(l.nodes, c.nodes);
        EXPECT_EQ(l.inc, c.inc);
        EXPECT_EQ(l.depth, c.depth);
        const TimeBudget b = time_budget(l, 10);
        // Rows with 0 have no clock, so for them the parsed limits are the whole check.
        if (c.min_hard_ms) {
            // Has to stop the test when it fails, because the next lines dereference the value.
            ASSERT_TRUE(b.hard_ms.has_value());
            EXPECT_GE(*b.hard_ms, c.min_hard_ms);
            // The upper bound shows that adding the increment to the clock did not carry the
            // budget past the cap, even when both are at their largest.
            EXPECT_LE(*b.hard_ms, MAX_CLOCK_MS);
        }
    }
}

TEST(Uci, TextHelpers) {
    // Whitespace is taken in the Unicode sense: these bytes are a no-break space and an
    // ideographic space, and the next line splits at an em space.
    EXPECT_EQ(trim("\xc2\xa0 uci \xe3\x80\x80"), "uci");
    EXPECT_EQ(split_words("go\xe2\x80\x83wtime  10"),
              (std::vector<std::string>{"go", "wtime", "10"}));
    // A plus sign is accepted, but a number outside the type is refused and not wrapped:
    // 4294967296 is 2 to the 32nd and would become 0.
    EXPECT_EQ(parse_u32("+12"), 12u);
    EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
    EXPECT_EQ(parse_u32("-1"), std::nullopt);
    EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
    EXPECT_EQ(parse_i64("+"), std::nullopt);
    EXPECT_EQ(parse_i64("12a"), std::nullopt);
    // The saturating version differs in one point: digits that overflow give the nearest limit
    // instead of no value. Text that is not a number is still refused, even when a trailing letter
    // follows digits that already overflowed.
    EXPECT_EQ(parse_i64_saturating("99999999999999999999"), INT64_MAX);
    EXPECT_EQ(parse_i64_saturating("+9223372036854775808"), INT64_MAX);
    EXPECT_EQ(parse_i64_saturating("-99999999999999999999"), INT64_MIN);
    EXPECT_EQ(parse_i64_saturating("-42"), -42);
    EXPECT_EQ(parse_i64_saturating("-"), std::nullopt);
    EXPECT_EQ(parse_i64_saturating(""), std::nullopt);
    EXPECT_EQ(parse_i64_saturating("99999999999999999999x"), std::nullopt);
}

// One setoption line (or a few) on a fresh engine: the exact printed lines and the settings.
TEST(Uci, SetoptionReadsNamesValuesAndFallbacks) {
    using Check = void (*)(const Engine&);
    // `out` lists the complete output in order, and `check` looks at the engine after the last
    // line. The lambdas capture nothing, which is what lets them convert to the plain function
    // pointer.
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
        Check check;
    };
    // Many cases set a value first and then send a bad one, since that is the way to tell
    // "ignored" from "replaced": Threads stays at 2 after "x", while PolicyMinDepth goes from 4
    // back to its default 0. Large values are held at the limit where there is one, such as 500
    // for GumbelTemp, which gives 200; Move Overhead takes 9000 as it stands.
    const Case cases[] = {
        // Names: any case, with or without "name", words joined by single spaces.
        {{"setoption name Threads value 3"},
         {},
         [](const Engine& e) {
             // The searching thread itself is counted in Threads, so 3 threads mean 2 helpers.
             EXPECT_EQ(e.settings().threads, 3u);
             EXPECT_EQ(e.helper_count(), 2u);
         }},
        {{"setoption name THREADS value 2"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().threads, 2u); }},
        {{"setoption Threads value 2"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.helper_count(), 1u); }},
        {{"setoption name move   OVERHEAD value 250"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().move_overhead_ms, 250u); }},
        {{"setoption name Foo  Bar value 1"},
         {"info string unknown option 'foo bar'"},
         [](const Engine& e) { EXPECT_EQ(e.settings().threads, 1u); }},
        {{"setoption value 3 name Threads"},
         {"info string unknown option ''"},
         [](const Engine& e) { EXPECT_EQ(e.settings().threads, 1u); }},
        // Numbers of the original options, all read without a word: range fallbacks where
        // the option has them, unreadable values ignored or replaced by the
        // listed default, other values stored as given.
        {{"setoption name Threads value 0"},
         {},
         [](const Engine& e) {
             // 0 is raised to 1, which leaves no helpers. Taking one from an unsigned 0 would give
             // a huge count.
             EXPECT_EQ(e.settings().threads, 1u);
             EXPECT_EQ(e.helper_count(), 0u);
         }},
        {{"setoption name Threads value 1000"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().threads, 256u); }},
        {{"setoption name Threads value 2", "setoption name Threads value x"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().threads, 2u); }},
        {{"setoption name Threads value 2", "setoption name Threads value -1"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().threads, 2u); }},
        {{"setoption name Threads value 2", "setoption name Threads"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().threads, 2u); }},
        {{"setoption name Move Overhead value +30", "setoption name Move Overhead value 1e3"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().move_overhead_ms, 30u); }},
        {{"setoption name Move Overhead value 9000"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().move_overhead_ms, 9000u); }},
        {{"setoption name MultiPV value 0"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().multipv, 1u); }},
        {{"setoption name MultiPV value 999"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().multipv, 256u); }},
        {{"setoption name MultiPV value 3", "setoption name MultiPV value three"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().multipv, 3u); }},
        {{"setoption name GumbelTemp value 500"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().gumbel_temp, 200u); }},
        {{"setoption name GumbelTemp value 50", "setoption name GumbelTemp value -1",
          "setoption name GumbelTemp value 9999999999999999999999"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().gumbel_temp, 50u); }},
        {{"setoption name PolicyMinDepth value -3"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().policy_min_depth, -3); }},
        {{"setoption name PolicyMinDepth value 4", "setoption name PolicyMinDepth value x"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().policy_min_depth, 0); }},
        {{"setoption name RouterPlies value 5", "setoption name RouterPlies value -5"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().router_plies, 2u); }},
        {{"setoption name RouterReduce value -7"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().router_reduce, -7); }},
        {{"setoption name RouterReduce value 9", "setoption name RouterReduce"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().router_reduce, 6); }},
        {{"setoption name RouterMinDepth value 5",
          "setoption name RouterMinDepth value 2147483648"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().router_min_depth, 2); }},
        {{"setoption name RouterOrderBonus value +40"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().router_order_bonus, 40); }},
        {{"setoption name RouterOrderBonus value 40", "setoption name RouterOrderBonus value big"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().router_order_bonus, 0); }},
        {{"setoption name RouterTopK value 4", "setoption name RouterTopK value 4x"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().router_top_k, 0u); }},
        // Booleans: "true" in any case, anything else false; RouterOrder wants exactly "true".
        {{"setoption name UCI_ShowWDL value True"},
         {},
         [](const Engine& e) { EXPECT_TRUE(e.settings().show_wdl); }},
        {{"setoption name UCI_ShowWDL value true", "setoption name UCI_ShowWDL value yes"},
         {},
         [](const Engine& e) { EXPECT_FALSE(e.settings().show_wdl); }},
        {{"setoption name UCI_ShowWDL value true", "setoption name UCI_ShowWDL"},
         {},
         [](const Engine& e) { EXPECT_FALSE(e.settings().show_wdl); }},
        {{"setoption name RouterOrder value True"},
         {},
         [](const Engine& e) { EXPECT_FALSE(e.settings().router_order); }},
        {{"setoption name RouterOrder value true"},
         {},
         [](const Engine& e) { EXPECT_TRUE(e.settings().router_order); }},
        {{"setoption name GoalMoves value TRUE"},
         {},
         [](const Engine& e) { EXPECT_TRUE(e.settings().goal_moves); }},
        {{"setoption name GoalMoves value true", "setoption name GoalMoves value 1"},
         {},
         [](const Engine& e) { EXPECT_FALSE(e.settings().goal_moves); }},
        {{"setoption name ABDADA value true"},
         {},
         [](const Engine& e) { EXPECT_TRUE(e.settings().abdada); }},
        {{"setoption name ABDADA value true", "setoption name ABDADA value 0"},
         {},
         [](const Engine& e) { EXPECT_FALSE(e.settings().abdada); }},
        // RouterMode: Replace for "replace" in any case, Delta for anything else.
        {{"setoption name RouterMode value REPLACE"},
         {},
         [](const Engine& e) { EXPECT_FALSE(e.settings().router_delta); }},
        {{"setoption name RouterMode value Replace", "setoption name RouterMode value Delta"},
         {},
         [](const Engine& e) { EXPECT_TRUE(e.settings().router_delta); }},
        {{"setoption name RouterMode value replace", "setoption name RouterMode value off"},
         {},
         [](const Engine& e) { EXPECT_TRUE(e.settings().router_delta); }},
        // Combos: every spelling, echoed by display name; anything else is ignored silently.
        {{"setoption name SMPMode value lazysmp"},
         {"info string SMPMode set to Lazy"},
         [](const Engine& e) { EXPECT_EQ(e.settings().smp_mode, SmpMode::LAZY); }},
        {{"setoption name smpmode value ybwc"},
         {"info string SMPMode set to YBWC"},
         [](const Engine& e) { EXPECT_EQ(e.settings().smp_mode, SmpMode::YBWC); }},
        {{"setoption name SMPMode value Abdada"},
         {"info string SMPMode set to ABDADA"},
         [](const Engine& e) {
             // Choosing this mode also turns on the separate ABDADA option, and the case after it
             // shows that choosing Lazy turns it off. A change to one of the two settings has to
             // keep the other in step.
             EXPECT_EQ(e.settings().smp_mode, SmpMode::ABDADA);
             EXPECT_TRUE(e.settings().abdada);
         }},
        {{"setoption name ABDADA value true", "setoption name SMPMode value LAZY"},
         {"info string SMPMode set to Lazy"},
         [](const Engine& e) { EXPECT_FALSE(e.settings().abdada); }},
        {{"setoption name SMPMode value ybwc", "setoption name SMPMode value lazy smp",
          "setoption name SMPMode"},
         {"info string SMPMode set to YBWC"},
         [](const Engine& e) { EXPECT_EQ(e.settings().smp_mode, SmpMode::YBWC); }},
        {{"setoption name SMPMode value lazy smp"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().smp_mode, SmpMode::LAZY); }},
        {{"setoption name SearchMode value alpha-beta", "setoption name SearchMode value AlphaBeta",
          "setoption name SearchMode value ab"},
         {"info string SearchMode set to AB", "info string SearchMode set to AB",
          "info string SearchMode set to AB"},
         [](const Engine& e) { EXPECT_EQ(e.settings().search_mode, RootMode::AB); }},
        {{"setoption name SearchMode value VOI"},
         {"info string SearchMode set to VOI"},
         [](const Engine& e) { EXPECT_EQ(e.settings().search_mode, RootMode::VOI); }},
        {{"setoption name SearchMode value gumbel", "setoption name SearchMode value GumbelSH",
          "setoption name SearchMode value gumbel-sh", "setoption name SearchMode value MCTS"},
         {"info string SearchMode set to GumbelSH", "info string SearchMode set to GumbelSH",
          "info string SearchMode set to GumbelSH", "info string SearchMode set to GumbelSH"},
         [](const Engine& e) { EXPECT_EQ(e.settings().search_mode, RootMode::GUMBEL_SH); }},
        {{"setoption name SearchMode value voi", "setoption name SearchMode value foo",
          "setoption name SearchMode value gumbel sh"},
         {"info string SearchMode set to VOI"},
         [](const Engine& e) { EXPECT_EQ(e.settings().search_mode, RootMode::VOI); }},
        {{"setoption name SearchMode value foo"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().search_mode, RootMode::AB); }},
        // Evaluator and files.
        {{"setoption name UseNNUE value false", "setoption name UseNNUE value FALSE"},
         {"info string evaluation: hand-written", "info string evaluation: hand-written"},
         [](const Engine& e) { EXPECT_FALSE(e.uses_nnue_pool()); }},
        {{"setoption name UseNNUE value maybe", "setoption name usennue value True"},
         {"info string evaluation: hand-written", "info string evaluation: NNUE"},
         [](const Engine& e) { EXPECT_TRUE(e.uses_nnue_pool()); }},
        {{"setoption name UseNNUE"},
         {"info string evaluation: hand-written"},
         [](const Engine& e) { EXPECT_FALSE(e.uses_nnue_pool()); }},
        {{"setoption name EvalFile value /nonexistent/net.nnue"},
         {"info string cannot use /nonexistent/net.nnue: No such file or directory; keeping the "
          "current network"},
         [](const Engine& e) { EXPECT_TRUE(e.uses_nnue_pool()); }},
        {{"setoption name EvalFile value <internal>", "setoption name EvalFile"},
         {"info string using the built-in network", "info string using the built-in network"},
         [](const Engine& e) { EXPECT_TRUE(e.uses_nnue_pool()); }},
        {{"setoption name UseNNUE value false", "setoption name EvalFile value <internal>"},
         {"info string evaluation: hand-written", "info string using the built-in network",
          "info string the network is used only when UseNNUE is true"},
         [](const Engine& e) { EXPECT_FALSE(e.uses_nnue_pool()); }},
        {{"setoption name RouterFile value /nonexistent/router.bin",
          "setoption name RouterFile value <empty>"},
         {"info string cannot use router /nonexistent/router.bin: No such file or directory",
          "info string router off"},
         [](const Engine& e) { EXPECT_EQ(e.settings().router_file, ""); }},
        {{"setoption name SyzygyPath value <empty>"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.settings().syzygy_path, ""); }},
        // Pondering and the tablebase use: values outside the option are reported and kept out.
        {{"setoption name Ponder value true"},
         {},
         [](const Engine& e) { EXPECT_TRUE(e.settings().ponder); }},
        {{"setoption name Ponder value true", "setoption name Ponder value on"},
         {"info string Ponder takes true or false, not 'on'"},
         [](const Engine& e) { EXPECT_TRUE(e.settings().ponder); }},
        {{"setoption name SyzygyProbeDepth value 12", "setoption name SyzygyProbeDepth value 0"},
         {"info string SyzygyProbeDepth takes a whole number from 1 to 100, not '0'"},
         [](const Engine& e) { EXPECT_EQ(e.settings().tb_use.probe_depth, 12); }},
        {{"setoption name SyzygyProbeDepth value deep"},
         {"info string SyzygyProbeDepth takes a whole number from 1 to 100, not 'deep'"},
         [](const Engine& e) { EXPECT_EQ(e.settings().tb_use.probe_depth, 1); }},
        {{"setoption name SyzygyProbeLimit value 0", "setoption name SyzygyProbeLimit value 8"},
         {"info string SyzygyProbeLimit takes a whole number from 0 to 7, not '8'"},
         [](const Engine& e) { EXPECT_EQ(e.settings().tb_use.probe_limit, 0u); }},
        {{"setoption name Syzygy50MoveRule value FALSE", "setoption name Syzygy50MoveRule"},
         {"info string Syzygy50MoveRule takes true or false, not ''"},
         [](const Engine& e) { EXPECT_FALSE(e.settings().tb_use.fifty_move_rule); }},
        // Strength limit: the same checks; UCI_Elo keeps its last good value.
        {{"setoption name UCI_LimitStrength value TRUE", "setoption name UCI_Elo value 2100"},
         {},
         [](const Engine& e) {
             EXPECT_TRUE(e.settings().limit_strength);
             EXPECT_EQ(e.settings().elo, 2100);
         }},
        {{"setoption name UCI_LimitStrength value true", "setoption name UCI_LimitStrength value 1",
          "setoption name UCI_Elo value 2100", "setoption name UCI_Elo value 799",
          "setoption name UCI_Elo value 2851", "setoption name UCI_Elo value strong"},
         {"info string UCI_LimitStrength takes true or false, not '1'",
          "info string UCI_Elo takes a whole number from 800 to 2850, not '799'",
          "info string UCI_Elo takes a whole number from 800 to 2850, not '2851'",
          "info string UCI_Elo takes a whole number from 800 to 2850, not 'strong'"},
         [](const Engine& e) {
             // The refused "1" does not count as false, so the limit stays on, and the three
             // refused ratings leave 2100 in place.
             EXPECT_TRUE(e.settings().limit_strength);
             EXPECT_EQ(e.settings().elo, 2100);
         }},
        // UCI_Chess960: the same check; "1" is no way of saying true, and changes nothing.
        {{"setoption name UCI_Chess960 value TRUE", "setoption name UCI_Chess960 value 1",
          "setoption name UCI_Chess960 value"},
         {"info string UCI_Chess960 takes true or false, not '1'",
          "info string UCI_Chess960 takes true or false, not ''"},
         [](const Engine& e) { EXPECT_TRUE(e.settings().chess960); }},
        {{"setoption name UCI_Chess960 value 1"},
         {"info string UCI_Chess960 takes true or false, not '1'"},
         [](const Engine& e) { EXPECT_FALSE(e.settings().chess960); }},
        // Hash: 0 goes to the table as it is (1 MB), unreadable values change nothing.
        {{"setoption name Hash value 0"}, {}, [](const Engine& e) { EXPECT_EQ(e.hash_mb(), 1u); }},
        {{"setoption name Hash value 3", "setoption name Hash value 3MB"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.hash_mb(), 3u); }},
        {{"setoption name Hash value 3", "setoption name Hash value -3"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.hash_mb(), 3u); }},
        {{"setoption name Clear Hash", "setoption name clear hash value now"},
         {},
         [](const Engine& e) { EXPECT_EQ(e.hash_mb(), 16u); }},
    };
    for (const Case& c : cases) {
        // The last line names the case in a failure message, as it is mostly the one under test.
        SCOPED_TRACE(c.in.back());
        std::vector<std::string> out;
        // Texts are stored as they arrive, not split into lines. A case therefore also checks that
        // a message comes in one call and without a newline at its end.
        Output output([&](const std::string& text) { out.push_back(text); });
        Engine engine(output);
        // Lines go straight to handle, without the trimming of run_session. None of them starts a
        // search, so there is nothing to wait for before the settings are read.
        for (const std::string& line : c.in) engine.handle(line);
        EXPECT_EQ(out, c.out);
        c.check(engine);
    }
}

// A table larger than the free memory is refused with the table's own message, naming the size
// asked for even above the declared maximum, and the old size is made again.
TEST(Uci, HashAboveFreeMemoryKeepsTheOldSize) {
    // Sizes are in MB: the declared maximum, 256 GB, and four times that. The test expects a
    // machine with less memory free than the first.
    for (const std::string asked : {"262144", "1048576"}) {
        SCOPED_TRACE(asked);
        std::vector<std::string> out;
        Output output([&](const std::string& text) { out.push_back(text); });
        Engine engine(output);
        // Sets a size other than the default 16, so that keeping the old size can be told apart
        // from falling back to the default. It prints nothing, which the count of one line below
        // depends on.
        engine.handle("setoption name Hash value 2");
        engine.handle("setoption name Hash value " + asked);
        ASSERT_EQ(out.size(), 1u);
        const std::string& l = out[0];
        // The amount of free memory differs between machines, so the fixed text before and after
        // it is compared exactly and the part between is only required to be a number.
        const std::string head = "info string Hash " + asked + " MB is more than the free memory (";
        const std::string tail = " MB); keeping Hash 2 MB";
        // Stops the test if the line is too short, because the unsigned subtractions below would
        // wrap to huge lengths.
        ASSERT_GT(l.size(), head.size() + tail.size()) << l;
        EXPECT_EQ(l.substr(0, head.size()), head) << l;
        EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
        const std::string avail = l.substr(head.size(), l.size() - head.size() - tail.size());
        EXPECT_TRUE(parse_u64(avail).has_value()) << avail;
        EXPECT_EQ(engine.hash_mb(), 2u);
        // Searching shows that the table made again is usable and not just reported with the right
        // size.
        engine.handle("go depth 3");
        engine.end_of_input();
        EXPECT_EQ(out.back().rfind("bestmove ", 0), 0u);
    }
}

// The bench signature belongs to the bench's own searcher: no option of the session moves it.
TEST(Uci, BenchIgnoresThreadsHashAndEvaluatorOptions) {
    // A search may still be printing from its own thread while the bench runs, so the sink keeps
    // only the bench's line and the search is stopped before that line is read.
    auto bench_line = [](const std::vector<std::string>& setup) {
        // Declared before the output and the engine because the sink writes to it by reference and
        // may be called until both are gone.
        std::string bench;
        Output output([&](const std::string& text) {
            if (text.rfind("Bench: ", 0) == 0) bench = text;
        });
        Engine engine(output);
        for (const std::string& line : setup) engine.handle(line);
        // The setup may have left an infinite search running, and the bench has to give the same
        // result beside it.
        engine.handle("bench 4");
        engine.handle("stop");
        return bench;
    };
    const std::string plain = bench_line({});
    // Without this, two runs that printed no bench line would compare equal and the test would
    // pass.
    ASSERT_FALSE(plain.empty());
    // Changes the thread count, table size, number of lines and evaluator together and adds a
    // running search. A bench that took even one of these from the session could visit a different
    // tree and print a different line.
    EXPECT_EQ(bench_line({"setoption name Threads value 4", "setoption name Hash value 64",
                          "setoption name MultiPV value 3", "setoption name UseNNUE value false",
                          "go infinite"}),
              plain);
}

}  // namespace
}  // namespace velmar::uci
