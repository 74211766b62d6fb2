// All protocol text leaves through an Output: one whole line per call, so lines written by the
// command loop and the search thread never interleave. Tests capture the lines instead.
#pragma once

#include "bench.h"
#include "search.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmar::uci {

class Output {
public:
    using Sink = std::function<void(const std::string&)>;
    Output();  // standard output
    explicit Output(Sink sink) : sink_(std::move(sink)) {}

    void line(const std::string& text);  // appends the newline

private:
    std::mutex mutex_;
    Sink sink_;
};

// Protocol text. Scores beyond +-31871 print as "mate N" (negative when being mated). Moves are
// written in the notation of the searched position (standard chess unless given).
std::string format_score(int32_t score);
std::string format_info(const IterationInfo& info, const MoveNotation& notation = {});
// The root has no legal move: depth 0 and its score, "mate 0" when mated and "cp 0" when
// stalemated, which GUIs expect before "bestmove 0000".
std::string format_no_move_info(int32_t score);
std::string format_bestmove(Move best, Move ponder, const MoveNotation& notation = {});
// The win, draw and lose goal lines picked from all root moves; empty input prints nothing.
std::vector<std::string> format_goals(const std::vector<GoalLine>& lines,
                                      const MoveNotation& notation = {});
std::vector<std::string> format_bench(const bench::BenchResult& result, int depth, bool verbose);

}  // namespace velmar::uci
