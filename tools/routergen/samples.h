// What both router trainers share: the positions of self-play records with the move played
// there, the scores of a router over some of them, and the reading of numeric settings.
#pragma once

#include "movegen.h"
#include "position.h"
#include "record.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::routergen {

struct RouterSample {
    Position pos;
    Move played; // legal in pos
};

// A file, or a directory standing for its shards in name order. Kept are the positions whose
// played move is legal on the rebuilt board (castling rights and en passant are not recorded)
// and that offer a choice; reading stops after `limit` of them when limit > 0. On failure
// `error` says why.
inline std::vector<RouterSample> read_router_samples(const std::string& path, size_t limit,
                                                     std::string& error) {
    std::vector<std::string> files = {path};
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        files = training::shard_files(path);
        if (files.empty()) error = "no data files in " + path;
    }
    std::vector<RouterSample> samples;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            error = "cannot read " + file;
            return {};
        }
        training::PackedPosition r;
        while ((limit == 0 || samples.size() < limit)
               && in.read(reinterpret_cast<char*>(&r), sizeof r)) {
            Result<Position> pos = Position::from_fen(training::to_fen(r));
            if (!pos.ok()) continue;
            const Move played(r.move);
            MoveList moves;
            generate_all(pos.value(), moves);
            if (moves.count < 2 || !moves.contains(played)) continue;
            samples.push_back({pos.value(), played});
        }
    }
    return samples;
}

// Mean negative log-likelihood of the played moves, of a uniform choice, and the share of
// positions whose played move the router ranks first.
struct Score {
    double nll = 0, uniform = 0, top1 = 0;
};

// log_probs(pos, moves, out) fills one log-probability per move of the list.
template <typename LogProbs>
Score score_samples(const std::vector<RouterSample>& samples, size_t begin, size_t end,
                    LogProbs&& log_probs) {
    Score s;
    std::array<float, MoveList::CAPACITY> lp;
    for (size_t i = begin; i < end; ++i) {
        MoveList moves;
        generate_all(samples[i].pos, moves);
        log_probs(samples[i].pos, moves, lp.data());
        int best = 0, target = 0;
        for (int k = 0; k < moves.count; ++k) {
            if (lp[k] > lp[best]) best = k;
            if (moves[k] == samples[i].played) target = k;
        }
        s.nll -= lp[target];
        s.uniform += std::log(double(moves.count));
        s.top1 += best == target;
    }
    const double n = double(std::max<size_t>(end - begin, 1));
    s.nll /= n, s.uniform /= n, s.top1 /= n;
    return s;
}

inline bool parse_number(std::string_view text, double& out) {
    try {
        size_t used = 0;
        out = std::stod(std::string(text), &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

} // namespace velmar::routergen
