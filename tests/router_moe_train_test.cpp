// The KWT5 trainer (routergen train5) must compute what the engine computes and the exact
// gradient of it: its file layout against RouterMoeNet's, its loss against log_probs, and its
// analytic gradient against central differences in double precision for every field.
#include "router_moe.h"
#include "test_util.h"
#include "train_moe.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numeric>

namespace velmar {
namespace {

using routergen::MoeBackprop;
using routergen::MoeLayout;
using routergen::RouterSample;

// Castling rights and a crowded board; en passant with Black to move; capturing promotions.
constexpr std::string_view FENS[] = {
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
};

// Two played moves per position: one of the piece with the most moves, so the destination
// softmax has work to do, and the first promotion, else one from the middle of the list.
std::vector<RouterSample> samples() {
    std::vector<RouterSample> out;
    for (std::string_view text : FENS) {
        const Position pos = test::fen(text);
        MoveList moves;
        generate_all(pos, moves);
        std::array<int, 64> per_square{};
        for (int i = 0; i < moves.count; ++i) ++per_square[moves[i].from()];
        int busiest = 0;
        for (int i = 0; i < moves.count; ++i)
            if (per_square[moves[i].from()] > per_square[moves[busiest].from()]) busiest = i;
        out.push_back({pos, moves[busiest]});
        int second = moves.count / 2;
        for (int i = moves.count - 1; i >= 0; --i)
            if (moves[i].is_promotion()) second = i;
        out.push_back({pos, moves[second]});
    }
    return out;
}

struct Tiny {
    MoeLayout layout{4, 1, 3};
    std::vector<uint8_t> bytes = RouterMoeNet::random(4, 1, 3, 11).to_bytes();
    std::vector<float> weights;
    Tiny() {
        Result<std::vector<float>> w = routergen::moe_weights_from_bytes(layout, bytes);
        if (w.ok()) weights = w.value();
    }
};

TEST(RouterMoeTrain, LayoutAndLossMatchEngine) {
    const Tiny tiny;
    ASSERT_EQ(tiny.weights.size(), tiny.layout.total);
    EXPECT_EQ(routergen::moe_file_bytes(tiny.layout, tiny.weights), tiny.bytes);
    const RouterMoeNet net = RouterMoeNet::from_bytes(tiny.bytes).value();
    const std::vector<double> wide(tiny.weights.begin(), tiny.weights.end());
    MoeBackprop<float> narrow_pass(tiny.layout);
    MoeBackprop<double> wide_pass(tiny.layout);
    for (const RouterSample& s : samples()) {
        SCOPED_TRACE(s.pos.to_fen());
        MoveList moves;
        generate_all(s.pos, moves);
        const std::vector<float> lp = net.log_probs(s.pos, {moves.moves, size_t(moves.count)}, 0);
        const int target =
            int(std::find(moves.moves, moves.moves + moves.count, s.played) - moves.moves);
        EXPECT_NEAR(narrow_pass.loss(tiny.weights, s, nullptr), -lp[target], 1e-4);
        EXPECT_NEAR(wide_pass.loss(wide, s, nullptr), -lp[target], 1e-4);
    }
}

TEST(RouterMoeTrain, GradientMatchesFiniteDifferences) {
    const Tiny tiny;
    ASSERT_EQ(tiny.weights.size(), tiny.layout.total);
    std::vector<double> w(tiny.weights.begin(), tiny.weights.end());
    MoeBackprop<double> pass(tiny.layout);
    test::Rng rng{5};
    std::vector<double> largest_seen(tiny.layout.fields().size(), 0.0);
    for (const RouterSample& s : samples()) {
        SCOPED_TRACE(s.pos.to_fen());
        std::vector<double> grad(w.size(), 0.0);
        pass.loss(w, s, grad.data());
        const std::vector<MoeLayout::Field> fields = tiny.layout.fields();
        for (size_t f = 0; f < fields.size(); ++f) {
            const MoeLayout::Field& field = fields[f];
            SCOPED_TRACE(field.name);
            // The three largest entries of the field, where an error would show most, and
            // three at random.
            std::vector<size_t> order(field.size);
            std::iota(order.begin(), order.end(), field.offset);
            const size_t largest = std::min<size_t>(3, field.size);
            std::partial_sort(
                order.begin(), order.begin() + long(largest), order.end(),
                [&](size_t a, size_t b) { return std::abs(grad[a]) > std::abs(grad[b]); });
            std::vector<size_t> picks(order.begin(), order.begin() + long(largest));
            for (int k = 0; k < 3; ++k) picks.push_back(field.offset + rng.below(field.size));
            largest_seen[f] = std::max(largest_seen[f], std::abs(grad[picks[0]]));
            for (size_t i : picks) {
                constexpr double STEP = 1e-6;
                const double kept = w[i];
                w[i] = kept + STEP;
                const double up = pass.loss(w, s, nullptr);
                w[i] = kept - STEP;
                const double down = pass.loss(w, s, nullptr);
                w[i] = kept;
                const double numeric = (up - down) / (2 * STEP);
                EXPECT_NEAR(grad[i], numeric, 1e-6 + 1e-5 * std::abs(numeric))
                    << "weight " << i - field.offset;
            }
        }
    }
    // Every field but the piece offset, which the piece softmax cancels, takes part. (A
    // promotion's four moves share one move bias, so that entry alone is not enough.)
    const std::vector<MoeLayout::Field> fields = tiny.layout.fields();
    for (size_t f = 0; f < fields.size(); ++f) {
        SCOPED_TRACE(fields[f].name);
        if (fields[f].name == "piece_offset")
            EXPECT_LT(largest_seen[f], 1e-12);
        else
            EXPECT_GT(largest_seen[f], 1e-4);
    }
}

}  // namespace
}  // namespace velmar
