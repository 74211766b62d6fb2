// The tablebase, router and network file options as a GUI sees them: the messages, the state
// kept after a refusal, and tbhits in the info lines once tables are loaded.
#include "engine.h"
#include "router_moe.h"
#include "syzygy.h"
#include "test_util.h"
#include "text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velmar::uci {
namespace {

std::vector<std::string> session(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    Output output([&](const std::string& text) { out.push_back(text); });
    Engine engine(output);
    for (const std::string& line : lines) engine.handle(line);
    engine.end_of_input();
    engine.handle("setoption name SyzygyPath value <empty>");  // tables are process-wide
    return out;
}

TEST(UciTablebase, SyzygyPathLoadsReportsAndProbes) {
    const std::string dir = std::string(VELMAR_TEST_DATA) + "/syzygy";
    const std::string missing = "/no/such/dir";
    auto out = session({"setoption name SyzygyPath value " + missing,
                        "setoption name SyzygyPath value " + missing + test::PATH_LIST + dir,
                        "position fen 8/8/8/4k3/8/8/8/KQ6 w - - 0 1", "go depth 6"});
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0].rfind("info string ", 0), 0u);
    EXPECT_EQ(out[1], "info string loaded Syzygy tables up to 4 pieces");
    EXPECT_EQ(out.back().rfind("bestmove ", 0), 0u);
    const std::string& last_info = out[out.size() - 2];
    EXPECT_EQ(last_info.find(" tbhits 0 "), std::string::npos) << last_info;
}

// A path echoed in a tablebase message is escaped as the same path is in the network and router
// messages: a C1 control (U+009B, a terminal's CSI) must not reach the console raw.
TEST(UciTablebase, SyzygyMessagesEscapeThePathAsOtherMessagesDo) {
    const std::string path = "/no/such/x\xc2\x9b"
                             "31m";
    const std::string shown = "/no/such/x\\xc2\\x9b31m";
    auto out =
        session({"setoption name SyzygyPath value " + path, "setoption name EvalFile value " + path,
                 "setoption name RouterFile value " + path});
    EXPECT_EQ(out, (std::vector<std::string>{
                       "info string no Syzygy tables found in \"" + shown + "\"",
                       "info string cannot use " + shown
                           + ": No such file or directory; keeping the current network",
                       "info string cannot use router " + shown + ": No such file or directory"}));
}

TEST(UciTablebase, RouterFileMessages) {
    auto out = session({"setoption name RouterFile value /no/such/file.kwt",
                        "setoption name RouterFile value <empty>"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "info string cannot use router /no/such/file.kwt: No such file or directory");
    EXPECT_EQ(out[1], "info string router off");
}

// Files that are not what their option expects leave the engine as it was: one info line
// each, the previous router and network kept, and the engine still answers.
TEST(UciTablebase, UnusableRouterAndEvalFilesKeepThePreviousState) {
    test::ScratchDir dir("uci_files");
    const std::string router = dir.file("router.kwt", RouterNet::random(4, 8, 4, 1).to_bytes());
    const std::string terabyte = std::to_string(uint64_t(1) << 40);
    // A KWT5 header: magic, then C, B, E and the plane count, little-endian.
    auto kwt5_head = [](uint32_t c, uint32_t b, uint32_t e, uint32_t planes) {
        std::vector<uint8_t> bytes = {'K', 'W', 'T', '5'};
        for (uint32_t v : {c, b, e, planes})
            for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
        return bytes;
    };
    const uint64_t kwt5_size = RouterMoeNet::file_size(4, 1, 2);
    struct Case {
        std::string option, path, reason;
    };
    const Case cases[] = {
        {"RouterFile", dir.file("huge.kwt", {'K', 'W', 'T', '4'}, uint64_t(1) << 40),
         "bad KWT4 hidden sizes 0x0"},
        {"RouterFile", dir.fifo("fifo.kwt"), "not a regular file"},
        {"RouterFile", dir.directory("dir.kwt"), "not a regular file"},
        {"RouterFile", test::DEVICE, "not a regular file"},
        {"RouterFile", dir.file("bad_header.kwt5", kwt5_head(0, 0, 0, 19), 4096),
         "invalid KWT5 header C=0 B=0 E=0 in=19"},
        {"RouterFile", dir.file("short.kwt5", kwt5_head(4, 1, 2, 19), kwt5_size - 4),
         "KWT5 file has " + std::to_string(kwt5_size - 4) + " bytes, C=4 B=1 E=2 needs "
             + std::to_string(kwt5_size)},
        {"EvalFile", dir.file("huge.nnue", {}, uint64_t(1) << 40),
         "network file has " + terabyte
             + " bytes; a (768->1024)x2->1 network needs 1579010 "
               "(1579072 padded), or 1591304 (1591360 padded) with a W/D/L head (other sizes: "
               "king/output buckets)"},
        {"EvalFile", dir.fifo("fifo.nnue"), "not a regular file"},
        {"EvalFile", dir.directory("dir.nnue"), "not a regular file"},
        {"EvalFile", test::DEVICE, "not a regular file"},
    };
    std::vector<std::string> out;
    Output output([&](const std::string& text) { out.push_back(text); });
    Engine engine(output);
    engine.handle("setoption name RouterFile value " + router);
    engine.handle("eval");
    const std::vector<std::string> before = out;
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0], "info string loaded router " + router + " (hidden 8)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.path);
        out.clear();
        engine.handle("setoption name " + c.option + " value " + c.path);
        // The prefix names the kind the file claims to be, KWT5 or another router.
        const bool kwt5 = c.reason.find("KWT5") != std::string::npos;
        const std::string expected = c.option == "EvalFile"
                                         ? "info string cannot use " + c.path + ": " + c.reason
                                               + "; keeping the current network"
                                         : "info string cannot use "
                                               + std::string(kwt5 ? "KWT5 router " : "router ")
                                               + c.path + ": " + c.reason;
        EXPECT_EQ(out, std::vector<std::string>{expected});
        EXPECT_EQ(engine.settings().router_file, router);
    }
    out.clear();
    engine.handle("eval");
    EXPECT_EQ(out, std::vector<std::string>{before[1]});
}

// A table file of a size no table has is skipped, and said so as an info string in the protocol
// stream, before the result of the load: never raw on standard output.
TEST(UciTablebase, IncompleteTableFilesAreReportedAsInfoStrings) {
    const std::string data = std::string(VELMAR_TEST_DATA) + "/syzygy/";
    test::ScratchDir dir("uci_incomplete");
    std::filesystem::copy_file(data + "KQvK.rtbw", dir.path("KQvK.rtbw"));
    std::filesystem::copy_file(data + "KRvK.rtbw", dir.path("KRvK.rtbw"));
    std::filesystem::resize_file(dir.path("KRvK.rtbw"), 100);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto out = session({"setoption name SyzygyPath value " + dir.str()});
    const std::string stdout_text = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, (std::vector<std::string>{"info string Incomplete tablebase file KRvK.rtbw",
                                             "info string loaded Syzygy tables up to 3 pieces"}));
    EXPECT_EQ(stdout_text, "");
}

// A table name taken by something other than a regular file in the first directory of the path:
// the table comes from the second, and the search probes it. The FIFO is held open by the
// fixture, so a wrong open of it cannot wait: the search then misses the table and the tbhits
// check fails instead of the test hanging.
TEST(UciTablebase, TableNamesTakenByOtherFilesAreSuppliedByALaterDirectory) {
    const std::string data = std::string(VELMAR_TEST_DATA) + "/syzygy/";
    test::ScratchDir dir("uci_tables");
    const std::string first = dir.path("first"), second = dir.path("second");
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    for (const char* f : {"KRvK.rtbw", "KRvK.rtbz"})
        std::filesystem::copy_file(data + f, second + "/" + f);
    // Windows has no FIFO to put in a directory: a directory stands in for both files there.
    if (test::FIFOS_IN_DIRECTORIES)
        dir.fifo("first/KRvK.rtbw");
    else
        dir.directory("first/KRvK.rtbw");
    dir.directory("first/KRvK.rtbz");
    auto out = session({"setoption name SyzygyPath value " + first + test::PATH_LIST + second,
                        "position fen 4k3/8/8/8/8/8/8/R3K3 w - - 0 1", "go depth 5"});
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "info string loaded Syzygy tables up to 3 pieces");
    EXPECT_EQ(out.back().rfind("bestmove ", 0), 0u) << out.back();
    const std::string& last_info = out[out.size() - 2];
    EXPECT_EQ(last_info.find(" tbhits 0 "), std::string::npos) << last_info;
}

// A table file cut inside a page between two searches: the rest of that page reads as zeros
// without a SIGBUS, so the next search checks the files before it probes. The table fails with
// one line on stderr, and the search goes on without it.
TEST(UciTablebase, ATableCutBetweenSearchesFailsBeforeTheNextOne) {
    if (!test::CUT_WHILE_MAPPED) GTEST_SKIP() << "a mapped file cannot be cut here";
    const std::string data = std::string(VELMAR_TEST_DATA) + "/syzygy/";
    test::ScratchDir dir("uci_cut");
    for (const char* f :
         {"KQvK.rtbw", "KQvK.rtbz", "KRvK.rtbw", "KRvK.rtbz", "KQvKR.rtbw", "KQvKR.rtbz"})
        std::filesystem::copy_file(data + f, dir.path(f));
    std::vector<std::string> out;
    Output output([&](const std::string& text) { out.push_back(text); });
    Engine engine(output);
    engine.handle("setoption name SyzygyPath value " + dir.str());
    engine.handle("position fen 3rk3/8/8/8/8/8/8/3QK3 w - - 0 1");
    engine.handle("go depth 4");
    engine.end_of_input();
    ASSERT_EQ(out.back().rfind("bestmove ", 0), 0u) << out.back();
    std::filesystem::resize_file(dir.path("KQvKR.rtbw"), 4096 + 16);
    out.clear();
    testing::internal::CaptureStderr();
    engine.handle("go depth 4");
    engine.end_of_input();
    const std::string err = testing::internal::GetCapturedStderr();
    engine.handle("setoption name SyzygyPath value <empty>");  // tables are process-wide
    EXPECT_EQ(err, "Could not use " + dir.path("KQvKR.rtbw") + ": the file shrank while in use.\n");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().rfind("bestmove ", 0), 0u) << out.back();
}

// The last info line of a search to `depth`, with the clock fields left out.
std::string last_info(std::vector<std::string> lines, const std::string& fen, int depth) {
    lines.push_back("position fen " + fen);
    lines.push_back("go depth " + std::to_string(depth));
    std::string last;
    for (const std::string& l : session(lines))
        if (l.rfind("info depth ", 0) == 0) last = l;
    std::vector<std::string> w = split_words(last);
    std::string kept;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == "nps" || w[i] == "time")
            ++i;
        else
            kept += (kept.empty() ? "" : " ") + w[i];
    }
    return kept;
}

// The number after `name` in an info line, or -1.
int64_t field(const std::string& info, const std::string& name) {
    std::vector<std::string> w = split_words(info);
    auto it = std::find(w.begin(), w.end(), name);
    if (it == w.end() || ++it == w.end()) return -1;
    return parse_i64(*it).value_or(-1);
}

// Five pieces: the root is beyond the committed tables, and only nodes after the knight falls
// reach them. The probe depth and the piece limit decide how many of those are probed; the
// option defaults are exactly the engine without them. The hand-written evaluation keeps the
// tree, and so the counts compared, the same whatever network is built in.
TEST(UciTablebase, ProbeDepthAndLimitDecideWhichNodesAreProbed) {
    const std::string path =
        "setoption name SyzygyPath value " + std::string(VELMAR_TEST_DATA) + "/syzygy";
    const std::string hce = "setoption name UseNNUE value false";
    const std::string fen = "4k3/8/8/3n4/8/8/3QP3/4K3 w - - 0 1";
    const std::string plain = last_info({hce, path}, fen, 8);
    const int64_t hits = field(plain, "tbhits");
    ASSERT_GT(hits, 0) << plain;
    enum class Hits { SAME, FEWER, NONE };
    struct Case {
        const char* option;
        Hits hits;
    };
    const Case cases[] = {
        {"SyzygyProbeDepth value 1", Hits::SAME},    {"SyzygyProbeLimit value 7", Hits::SAME},
        {"Syzygy50MoveRule value true", Hits::SAME}, {"SyzygyProbeDepth value 5", Hits::FEWER},
        {"SyzygyProbeDepth value 100", Hits::NONE},  {"SyzygyProbeLimit value 3", Hits::FEWER},
        {"SyzygyProbeLimit value 0", Hits::NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string info =
            last_info({hce, path, std::string("setoption name ") + c.option}, fen, 8);
        const int64_t n = field(info, "tbhits");
        switch (c.hits) {
        case Hits::SAME: EXPECT_EQ(info, plain); break;
        case Hits::FEWER:
            EXPECT_LT(n, hits) << info;
            EXPECT_GE(n, 0) << info;
            break;
        case Hits::NONE: EXPECT_EQ(n, 0) << info; break;
        }
    }
}

// The complete 5-piece set, when a copy sits beside the repository; empty otherwise.
std::string full_tables() {
    namespace fs = std::filesystem;
    const fs::path candidates[] = {fs::path(VELMAR_TEST_DATA) / "../../../shared/syzygy",
                                   fs::path("/work/shared/syzygy")};
    for (const fs::path& p : candidates)
        if (fs::exists(p / "KBBvKN.rtbw") && fs::exists(p / "KBBvKN.rtbz"))
            return fs::canonical(p).string();
    return {};
}

// Two bishops against a knight that win only in more than a hundred plies. The root probe
// says so; without the fifty-move rule the search reports the win, under it no win, and
// either way it plays a move that keeps the win.
TEST(UciTablebase, CursedWinIsAWinOnlyWithoutTheFiftyMoveRule) {
    const std::string dir = full_tables();
    if (dir.empty()) GTEST_SKIP() << "no KBBvKN tables beside the repository";
    const std::string fen = "8/8/4BB2/K1k5/8/3n4/8/8 w - - 0 1";
    Position pos = test::fen(fen);
    std::vector<Move> keeping;
    {
        Result<Syzygy> tb = Syzygy::load(dir);
        ASSERT_TRUE(tb.ok()) << tb.error().message;
        EXPECT_EQ(tb.value().probe_wdl(pos), WDL_CURSED_WIN);
        const std::optional<std::vector<RootMove>> root = tb.value().probe_root(pos);
        ASSERT_TRUE(root.has_value());
        for (const RootMove& rm : *root) {
            EXPECT_NE(rm.wdl, WDL_WIN) << rm.move.text();
            if (rm.wdl == WDL_CURSED_WIN) {
                EXPECT_GT(rm.dtz, 100u) << rm.move.text();
                keeping.push_back(rm.move);
            }
        }
        ASSERT_FALSE(keeping.empty());
        Syzygy::unload();
    }
    const std::string path = "setoption name SyzygyPath value " + dir;
    for (bool rule : {true, false}) {
        SCOPED_TRACE(rule ? "fifty-move rule" : "no fifty-move rule");
        const std::string rule_option =
            std::string("setoption name Syzygy50MoveRule value ") + (rule ? "true" : "false");
        const std::string info = last_info({path, rule_option}, fen, 8);
        const std::vector<std::string> w = split_words(info);
        const auto score = std::find(w.begin(), w.end(), "score");
        ASSERT_TRUE(score != w.end() && score + 2 < w.end()) << info;
        ASSERT_EQ(score[1], "cp") << info;
        const int64_t cp = parse_i64(score[2]).value_or(0);
        if (rule)
            EXPECT_LT(cp, SCORE_TB_WIN - 100) << info;
        else
            EXPECT_GT(cp, SCORE_TB_WIN - 100) << info;
        const auto pv = std::find(w.begin(), w.end(), "pv");
        ASSERT_TRUE(pv != w.end() && pv + 1 != w.end()) << info;
        EXPECT_NE(std::find(keeping.begin(), keeping.end(), pos.parse_uci_move(pv[1])),
                  keeping.end())
            << info;
    }
}

// A rook ending the tables win, which the root's halfmove clock of 80 makes a cursed win: no
// move converts within the 20 plies left. The children of the root are then quiet moves with a
// clock the in-tree probe refuses. Under the fifty-move rule the search reports the draw the
// tables say it is, not the rook's material; without the rule, the win; with a fresh clock the
// root is an ordinary win and scores as it always did.
TEST(UciTablebase, CursedWinAtTheRootScoresAsTheTablesSay) {
    const std::string dir = std::string(VELMAR_TEST_DATA) + "/syzygy";
    const std::string cursed = "8/8/8/4k3/8/8/8/KR6 w - - 80 1";
    {
        Result<Syzygy> tb = Syzygy::load(dir);
        ASSERT_TRUE(tb.ok()) << tb.error().message;
        const std::optional<std::vector<RootMove>> root = tb.value().probe_root(test::fen(cursed));
        ASSERT_TRUE(root.has_value());
        uint8_t best = WDL_LOSS;
        for (const RootMove& rm : *root) best = std::max(best, rm.wdl);
        EXPECT_EQ(best, WDL_CURSED_WIN);
        Syzygy::unload();
    }
    const std::string path = "setoption name SyzygyPath value " + dir;
    auto score_of = [&](const std::string& fen, bool rule) {
        const std::string rule_option =
            std::string("setoption name Syzygy50MoveRule value ") + (rule ? "true" : "false");
        const std::string info = last_info({path, rule_option}, fen, 8);
        const std::vector<std::string> w = split_words(info);
        const auto score = std::find(w.begin(), w.end(), "score");
        EXPECT_TRUE(score != w.end() && score + 2 < w.end() && score[1] == "cp") << info;
        return score != w.end() && score + 2 < w.end() ? parse_i64(score[2]).value_or(-1) : -1;
    };
    EXPECT_EQ(score_of(cursed, true), 0);
    EXPECT_GT(score_of(cursed, false), SCORE_TB_WIN - 100);
    const int64_t fresh = score_of("8/8/8/4k3/8/8/8/KR6 w - - 0 1", true);
    EXPECT_GT(fresh, 100);
    EXPECT_LT(fresh, SCORE_TB_WIN - 100);
}

// Without the fifty-move rule the root's children take their verdicts from the root probe,
// which bounds their scores; the lines found below them must still reach the info line and
// give a ponder move.
TEST(UciTablebase, RootVerdictsKeepTheLineAndThePonderMove) {
    const std::string dir = full_tables();
    if (dir.empty()) GTEST_SKIP() << "no KBNvK tables beside the repository";
    for (const char* fen : {"8/8/8/4k3/8/8/8/KBN5 w - - 0 1", "8/8/8/4k3/8/8/8/KBN5 b - - 0 1"}) {
        for (bool rule : {true, false}) {
            SCOPED_TRACE(std::string(fen) + (rule ? ", fifty-move rule" : ", no fifty-move rule"));
            const std::vector<std::string> out = session(
                {"setoption name SyzygyPath value " + dir,
                 std::string("setoption name Syzygy50MoveRule value ") + (rule ? "true" : "false"),
                 std::string("position fen ") + fen, "go depth 8"});
            ASSERT_GE(out.size(), 2u);
            const std::vector<std::string> info = split_words(out[out.size() - 2]);
            const auto pv = std::find(info.begin(), info.end(), "pv");
            EXPECT_GE(info.end() - pv, 3) << out[out.size() - 2];
            EXPECT_EQ(split_words(out.back()).size(), 4u) << out.back();  // bestmove m ponder p
        }
    }
}

}  // namespace
}  // namespace velmar::uci
