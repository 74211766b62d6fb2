// Random UCI conversations with an engine in this process, sent while its searches run: options
// changed between and during searches, positions with move lists (Chess960 ones too), every
// kind of go, and ponderhit, stop and further commands racing the search thread. Whatever the
// timing, every go gets exactly one bestmove, legal in the position it searched (0000 when
// there is none), and a search that waits for stop or ponderhit never answers before it; every
// isready gets its readyok. Info lines are not looked at: what they say may change freely.
//
// The engine runs in this process rather than behind a pipe so that the address and thread
// sanitizers see every thread of it. The commands follow a seeded generator, the timing does
// not, so a failure prints its seed and the end of the conversation. Conversation k of a run
// uses seed + k; VELMAR_STRESS_SEED=<seed> VELMAR_STRESS_CONVERSATIONS=1 replays one.
#include "engine.h"
#include "movegen.h"
#include "syzygy.h"
#include "test_util.h"
#include "text.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmar::uci {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t DEFAULT_SEED = 4000;
constexpr uint64_t DEFAULT_CONVERSATIONS = 6;
constexpr int COMMANDS = 60;
constexpr size_t TRANSCRIPT_KEPT = 400;
constexpr size_t TRANSCRIPT_SHOWN = 80;
constexpr size_t LINE_SHOWN = 160;
// Only turns a hang into a report with a transcript; a conversation takes seconds even under
// the thread sanitizer.
constexpr auto HANG_LIMIT = 600s;

const std::string TABLES = std::string(VELMAR_TEST_DATA) + "/syzygy";

// Positions the generator starts from besides the usual perft ones: no legal move, a single
// one, tablebase endings, promotions.
constexpr const char* SPECIAL_FENS[] = {
    "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3",  // mated
    "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",                                 // stalemated
    "7k/8/8/8/8/8/6q1/7K w - - 0 1",                                  // one legal move
    "8/8/8/4k3/8/8/8/4K2Q w - - 0 1",
    "8/8/8/8/3k4/8/8/R3K3 b - - 0 1",
    "8/8/8/4k3/8/8/8/2B1KN2 w - - 0 1",
    "8/8/8/4k3/8/8/4P3/4K3 w - - 0 1",
    "8/8/3k4/8/8/3K4/3Q4/7r w - - 0 1",
    "8/3k4/8/3p4/8/3P4/3K4/8 w - - 0 1",
    "8/6P1/8/8/2k5/8/1p6/4K3 w - - 0 1",
};

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text) return fallback;
    const std::optional<uint64_t> n = parse_u64(text);
    if (!n) ADD_FAILURE() << name << " is not a number: " << text;
    return n.value_or(fallback);
}

// One go as the conversation keeps it until its bestmove arrives.
struct Search {
    Position root;
    bool waits;              // infinite or ponder: answers only after stop or ponderhit
    bool released;           // a command that may end the waiting has been sent
    bool ends_alone;         // bounded by its limits, and not waiting for a ponderhit
    bool bounded_after_hit;  // a ponder search with limits that take over after the hit
};

class Conversation {
public:
    explicit Conversation(uint64_t seed)
        : seed_(seed), rng_{seed}, output_([this](const std::string& text) { printed(text); }),
          engine_(output_) {}

    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Sends `commands` random commands, then ends the input; the first broken promise with the
    // tail of the transcript, or nothing.
    std::optional<std::string> run(int commands) {
        std::thread watchdog([this] { watch(); });
        bool alive = true;
        for (int i = 0; i < commands && alive && !failed(); ++i) alive = step();
        if (alive && rng_.below(5) == 0) alive = send("quit");
        end_input();
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        watchdog.join();
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    // 1. Commands.

    // One random command, or a pause; false once the engine has quit.
    bool step() {
        const uint64_t r = rng_.below(100);
        if (r < 16) return set_option();
        if (r < 30) return set_position();
        if (r < 52) return go();
        if (r < 58) return send("ponderhit");
        if (r < 67) return send("stop");
        if (r < 70) return send("ucinewgame");
        if (r < 71) return send("bench " + std::to_string(1 + rng_.below(2)));
        if (r < 74) return send("perft " + std::to_string(1 + rng_.below(3)));
        if (r < 77) return send("eval");
        if (r < 85) return send("isready");
        if (r < 86) return send("d");
        pause();
        return true;
    }

    template <typename T>
    const T& pick(const std::vector<T>& choices) {
        return choices[rng_.below(choices.size())];
    }
    template <size_t N>
    const char* pick(const char* const (&choices)[N]) {
        return choices[rng_.below(N)];
    }

    bool set_option() {
        // "@" stands for the directory of the test tables. Each row is as likely as the next;
        // the last one holds values the engine must refuse while keeping its state.
        static const std::vector<std::vector<std::string>> OPTIONS = {
            {"Threads value 1", "Threads value 2", "Threads value 3", "Threads value 4"},
            {"Hash value 1", "Hash value 4", "Hash value 16", "Hash value 32"},
            {"SMPMode value Lazy", "SMPMode value YBWC", "SMPMode value ABDADA"},
            {"MultiPV value 1", "MultiPV value 2", "MultiPV value 3", "MultiPV value 256"},
            {"UseNNUE value true", "UseNNUE value false"},
            {"SyzygyPath value @", "SyzygyPath value <empty>", "SyzygyPath value @/missing"},
            {"UCI_Chess960 value true", "UCI_Chess960 value false"},
            {"UCI_LimitStrength value true", "UCI_LimitStrength value false"},
            {"UCI_Elo value 800", "UCI_Elo value 1234", "UCI_Elo value 2150", "UCI_Elo value 2850"},
            {"SearchMode value AB", "SearchMode value VOI", "SearchMode value GumbelSH"},
            {"Ponder value true", "Ponder value false"},
            {"GoalMoves value true", "GoalMoves value false"},
            {"Threads value many", "MultiPV value -3", "UCI_Elo value 99999", "Hash value lots",
             "SMPMode value Fast", "UCI_LimitStrength value maybe"},
        };
        std::string option = pick(pick(OPTIONS));
        if (const size_t at = option.find('@'); at != std::string::npos)
            option.replace(at, 1, TABLES);
        return send("setoption name " + option);
    }

    bool set_position() {
        if (rng_.below(30) == 0) {
            static constexpr const char* BROKEN[] = {
                "position", "position fen 8/8 w", "position startpos moves e2e5", "position fen"};
            return send(pick(BROKEN));
        }
        // Read as the engine will read it, so that the move list is in its notation.
        const bool chess960 = engine_.settings().chess960;
        std::string fen;
        const uint64_t kind = rng_.below(10);
        if (kind < 2) {
            fen = "";  // startpos
        } else if (kind < 4) {
            const auto& fens = test::varied_fens();
            fen = fens[rng_.below(fens.size())];
        } else if (kind < 7) {
            fen = SPECIAL_FENS[rng_.below(std::size(SPECIAL_FENS))];
        } else if (chess960 || rng_.below(8) == 0) {
            const auto& fens = test::chess960_fens();
            fen = rng_.below(2) == 0
                      ? std::string(fens[rng_.below(fens.size())])
                      : chess960_start_fen(int(rng_.below(960)), int(rng_.below(960)));
        }
        std::string line = fen.empty() ? "position startpos" : "position fen " + fen;
        Result<Position> pos = fen.empty() ? Result<Position>(Position::startpos(chess960))
                                           : Position::from_fen(fen, chess960);
        if (!pos.ok()) return send(line);
        Position p = pos.value();
        const int plies = int(rng_.below(13));
        if (plies > 0) line += " moves";
        for (int i = 0; i < plies; ++i) {
            MoveList moves;
            generate_all(p, moves);
            if (moves.empty()) break;
            const Move m = moves[int(rng_.below(uint64_t(moves.size())))];
            line += ' ';
            line += p.move_text(m);
            p.make_move(m);
        }
        if (plies > 0 && rng_.below(12) == 0) line += " a1a1";
        return send(line);
    }

    std::string clock() {
        std::string text = " wtime " + std::to_string(10 + rng_.below(3000)) + " btime "
                           + std::to_string(10 + rng_.below(3000));
        if (rng_.below(2) == 0)
            text += " winc " + std::to_string(rng_.below(60)) + " binc "
                    + std::to_string(rng_.below(60));
        if (rng_.below(4) == 0) text += " movestogo " + std::to_string(1 + rng_.below(40));
        return text;
    }

    bool go() {
        const uint64_t r = rng_.below(100);
        Search s{engine_.position(), false, false, true, false};
        std::string line;
        if (r < 28) {
            line = "go depth " + std::to_string(1 + rng_.below(5));
        } else if (r < 48) {
            line = "go nodes " + std::to_string(1 + rng_.below(20'000));
        } else if (r < 60) {
            line = "go movetime " + std::to_string(1 + rng_.below(40));
        } else if (r < 75) {
            line = "go" + clock();
        } else if (r < 83) {
            // A depth reached is no reason to answer an infinite search.
            line = rng_.below(2) == 0 ? "go infinite"
                                      : "go infinite depth " + std::to_string(1 + rng_.below(3));
            s.waits = true, s.ends_alone = false;
        } else if (r < 95) {
            // Nor for a ponder search: the clock stands still, a depth or node limit may end it.
            line = "go ponder" + clock();
            if (rng_.below(3) == 0) line += " depth " + std::to_string(1 + rng_.below(3));
            s.waits = true, s.ends_alone = false, s.bounded_after_hit = true;
        } else if (r < 96) {
            line = "go ponder";
            s.waits = true, s.ends_alone = false;
        } else if (r < 98) {
            line = "go";  // no limit at all: ends at the deepest depth, or at stop
            s.ends_alone = false;
        } else {
            return send("go perft " + std::to_string(1 + rng_.below(3)));
        }
        return send(line, s);
    }

    // Lets the search run on: a moment, or until a search that ends by itself has answered.
    void pause() {
        std::unique_lock lock(mutex_);
        const bool running = answered_ < searches_.size();
        if (rng_.below(3) == 0 || (running && !searches_.back().ends_alone)) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(rng_.below(10'000)));
            return;
        }
        if (!running) return;
        transcript("  (waiting for bestmove)");
        changed_.wait(lock, [&] { return answered_ == searches_.size(); });
    }

    // 2. Sending, and what each command promises once handle() has returned.

    bool send(const std::string& line, std::optional<Search> search = std::nullopt) {
        const std::string cmd = split_words(line).at(0);
        {
            std::lock_guard lock(mutex_);
            transcript("> " + line);
            // Any of these may end a waiting search (some only when their value reads), so
            // its bestmove is allowed from now on.
            if (cmd != "isready" && cmd != "d" && cmd != "bench")
                for (size_t i = answered_; i < searches_.size(); ++i) searches_[i].released = true;
            if (cmd == "ponderhit" && answered_ < searches_.size()
                && searches_.back().bounded_after_hit)
                searches_.back().ends_alone = true;
            if (search) searches_.push_back(*search);
        }
        const bool alive = engine_.handle(line);
        std::lock_guard lock(mutex_);
        if (cmd == "isready" && ++isreadys_ != readyoks_)
            fail("isready answered " + std::to_string(readyoks_) + " readyok for "
                 + std::to_string(isreadys_) + " isready so far");
        const bool joins = cmd == "stop" || cmd == "ucinewgame" || cmd == "eval" || cmd == "perft"
                           || cmd == "quit" || (cmd == "go" && !search);
        const size_t started = searches_.size();
        if (joins && answered_ != started)
            fail("'" + line + "' returned with " + std::to_string(started - answered_)
                 + " search(es) unanswered");
        if (search && answered_ + 1 < started)
            fail("'" + line + "' started a search before the previous one answered");
        return alive;
    }

    void end_input() {
        {
            std::lock_guard lock(mutex_);
            transcript("> (end of input)");
            for (size_t i = answered_; i < searches_.size(); ++i) searches_[i].released = true;
        }
        engine_.end_of_input();
        std::lock_guard lock(mutex_);
        if (answered_ != searches_.size())
            fail("the input ended with " + std::to_string(searches_.size() - answered_)
                 + " search(es) unanswered");
    }

    // 3. The engine's output, from the command loop and the search thread alike.

    void printed(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            transcript("< " + line);
            if (line == "readyok") ++readyoks_;
            if (line.rfind("bestmove", 0) == 0) check_bestmove(line);
        }
        changed_.notify_all();
    }

    void check_bestmove(const std::string& line) {
        if (answered_ == searches_.size()) return fail("bestmove with no go waiting for one");
        Search& s = searches_[answered_++];
        if (s.waits && !s.released) fail("bestmove before stop or ponderhit");
        const std::vector<std::string> words = split_words(line);
        if (!(words.size() == 2 || (words.size() == 4 && words[2] == "ponder")))
            return fail("malformed bestmove line");
        const Position& root = s.root;
        if (!has_legal_move(root)) {
            if (words.size() != 2 || words[1] != "0000")
                fail("bestmove without a legal move is not 0000 in " + root.to_fen());
            return;
        }
        const Move best = root.parse_uci_move(words[1]);
        if (!best) return fail("bestmove " + words[1] + " is not legal in " + root.to_fen());
        if (words.size() == 4) {
            Position after = root;
            after.make_move(best);
            if (!after.parse_uci_move(words[3]))
                fail("ponder move " + words[3] + " is not legal after " + words[1] + " in "
                     + root.to_fen());
        }
    }

    // 4. Reports. The mutex is held.

    void transcript(std::string line) {
        if (line.size() > LINE_SHOWN) line = line.substr(0, LINE_SHOWN) + " ...";
        transcript_.push_back(std::move(line));
        if (transcript_.size() > TRANSCRIPT_KEPT) transcript_.pop_front();
    }

    std::string report(const std::string& what) const {
        std::string text = "seed " + std::to_string(seed_) + ": " + what + "\n";
        const size_t first =
            transcript_.size() > TRANSCRIPT_SHOWN ? transcript_.size() - TRANSCRIPT_SHOWN : 0;
        text += "the last " + std::to_string(transcript_.size() - first) + " lines:\n";
        for (size_t i = first; i < transcript_.size(); ++i) text += "  " + transcript_[i] + "\n";
        return text;
    }

    // The first broken promise counts; the rest may follow from it.
    void fail(const std::string& what) {
        if (!failure_) failure_ = report(what);
    }

    bool failed() {
        std::lock_guard lock(mutex_);
        return failure_.has_value();
    }

    void watch() {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, HANG_LIMIT, [&] { return done_; })) return;
        const std::string text =
            report("no end after " + std::to_string(HANG_LIMIT.count()) + " s; the engine hangs");
        std::fprintf(stderr, "%s", text.c_str());
        std::fflush(stderr);
        std::abort();
    }

    const uint64_t seed_;
    test::Rng rng_;
    std::mutex mutex_;
    std::condition_variable changed_;  // output arrived, or the conversation is over
    std::deque<std::string> transcript_;
    std::vector<Search> searches_;  // every go so far, in order
    size_t answered_ = 0;           // the first searches_ that have their bestmove
    size_t isreadys_ = 0;
    size_t readyoks_ = 0;
    bool done_ = false;
    std::optional<std::string> failure_;
    Output output_;
    Engine engine_;  // last: it goes first, while what its output reaches still exists
};

TEST(UciStress, RandomConversationsKeepTheProtocol) {
    const uint64_t seed = env_number("VELMAR_STRESS_SEED", DEFAULT_SEED);
    const uint64_t count = env_number("VELMAR_STRESS_CONVERSATIONS", DEFAULT_CONVERSATIONS);
    for (uint64_t k = 0; k < count; ++k) {
        std::optional<std::string> failure;
        {
            Conversation conversation(seed + k);
            failure = conversation.run(COMMANDS);
        }
        // The tables are process-wide; the next conversation starts without them.
        Syzygy::unload();
        if (failure)
            ADD_FAILURE() << *failure << "replay: VELMAR_STRESS_SEED=" << seed + k
                          << " VELMAR_STRESS_CONVERSATIONS=1";
    }
}

}  // namespace
}  // namespace velmar::uci
