#include "movegen.h"
#include "position.h"
#include "see.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string_view>

namespace velmar {
namespace {

Position from_fen_or_fail(std::string_view fen) {
    auto pos = Position::from_fen(fen);
    EXPECT_TRUE(pos.ok()) << fen << ": " << (pos.ok() ? "" : pos.error().message);
    return pos.ok() ? pos.value() : Position::startpos();
}

// Each case: the exchange is worth exactly `value` to the mover, so see_ge holds at value
// and fails one above.
struct SeeCase {
    std::string_view fen;
    std::string_view move;
    int32_t value;
    std::string_view why;
};

constexpr SeeCase SEE_CASES[] = {
    {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1", 0, "castling short"},
    {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8c8", 0, "castling long"},
    {"4k3/8/8/3p4/8/6N1/8/4K3 w - - 0 1", "g3e4", -320, "quiet knight onto a pawn's square"},
    {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", "e4d5", 950, "pawn takes a free queen"},
    {"4k3/8/2p5/3p4/8/8/8/3RK3 w - - 0 1", "d1d5", -400, "rook takes a pawn-defended pawn"},
    {"3r2k1/3r4/8/8/8/8/3R4/3RK3 w - - 0 1", "d2d7", 500, "rear rook joins after the front one"},
    {"3q2k1/3r4/8/3p4/8/2N5/8/3RK3 w - - 0 1", "c3d5", -220, "queen x-rays behind the rook"},
    {"3rk3/8/8/8/8/8/3P4/3K4 b - - 0 1", "d8d2", -400, "king recaptures a free rook"},
    {"3rk3/8/8/b7/8/8/3P4/3K4 b - - 0 1", "d8d2", 100, "king may not recapture into a bishop"},
    {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", "e5d6", 100, "en passant, nothing recaptures"},
    {"8/4k3/8/3pP3/8/8/8/4K3 w - d6 0 2", "e5d6", 0, "en passant, king recaptures"},
    {"4k3/8/8/3pP3/8/8/3r4/7K w - d6 0 2", "e5d6", 0, "en passant opens the rook's file"},
    {"8/4P3/8/8/8/8/k7/4K3 w - - 0 1", "e7e8q", 850, "free promotion"},
    {"r7/4P3/8/8/8/8/k7/4K3 w - - 0 1", "e7e8q", -100, "promotion into a rook"},
    {"r7/4P3/8/8/8/8/k7/4K3 w - - 0 1", "e7e8n", -100, "underpromotion into a rook"},
    {"3r4/4P3/8/8/8/8/k7/4K3 w - - 0 1", "e7d8q", 1350, "capturing promotion, free"},
    {"3r4/4Pn2/8/8/8/8/k7/4K3 w - - 0 1", "e7d8q", 400, "capturing promotion, knight retakes"},
    {"4k3/8/8/8/8/2n5/8/R2rK3 w - - 0 1", "a1d1", 320,
     "king ends the exchange when nothing is left"},
    {"4k3/8/8/3p4/4P3/8/8/4K3 w - - 0 1", "e4d5", 100, "pawn trade, nothing behind"},
    {"3rk3/3r4/8/3p4/4P3/8/3Q4/3RK3 w - - 0 1", "e4d5", 50, "queen trade through a battery"},
    {"1k1r4/1pp4p/p7/4p3/8/P5P1/1PP4P/2K1R3 w - - 0 1", "e1e5", 100, "rook takes a loose pawn"},
    {"1k1r3q/1ppn3p/p4b2/4p3/8/P2N2P1/1PP1R1BP/2K1Q3 w - - 0 1", "d3e5", -220, "knight for pawn"},
    {"4q3/1p1pr1k1/1B2rp2/6p1/pP3PP1/P1R1K2p/2P5/4R3 w - - 0 1", "e3f3", 0, "quiet king move"},
    {"r4rk1/1pp1qppp/2np1B2/p1b1p3/2B1P1b1/P1NPQN2/1PP2PPP/R4RK1 b - - 1 11", "c6d4", -100,
     "pawn recaptures first even though that unblocks the bishop"},
    {"6k1/1pp4p/p1pb4/6q1/3P1pRr/2P4P/PP1Br1P1/5RKN w - - 0 1", "f1f4", -70,
     "rook x-ray revealed behind a rook"},
};

TEST(See, KnownExchangesHoldExactlyUpToTheirValue) {
    for (const SeeCase& c : SEE_CASES) {
        SCOPED_TRACE(std::string(c.why) + ": " + std::string(c.fen) + " " + std::string(c.move));
        Position pos = from_fen_or_fail(c.fen);
        Move m = pos.parse_uci_move(c.move);
        ASSERT_FALSE(m.is_null());
        EXPECT_TRUE(see_ge(pos, m, c.value));
        EXPECT_TRUE(see_ge(pos, m, c.value - 1));
        EXPECT_FALSE(see_ge(pos, m, c.value + 1));
    }
}

// The oracle: the exchange as a recursive minimax in which either side may stop, with the
// attackers recomputed from scratch after every capture, so x-rays need no special handling.
// The capture order is the exchange's rule rather than a free choice: the cheapest attacker
// (lowest square among equals), pins ignored, and a king only when nothing defends. Letting
// both sides choose freely can differ (see the "pawn recaptures first" case above).
class ExchangeOracle {
public:
    ExchangeOracle(const Position& pos, Square to) : pos_(pos), to_(to) {}

    // Best net gain for `side` capturing a piece worth `victim` on the square, >= 0.
    int32_t gain(Bitboard occ, Color side, int32_t victim) const {
        const Bitboard all = pos_.attackers_to(to_, occ) & occ;
        const Bitboard ours = all & pos_.by_color(side);
        if (!ours) return 0;
        PieceType type = PAWN;
        while (!(ours & pos_.by_type(type))) ++type;
        if (type == KING && (all & pos_.by_color(side ^ 1))) return 0;
        const Bitboard rest = occ ^ bb(lsb(ours & pos_.by_type(type)));
        return std::max(0, victim - gain(rest, Color(side ^ 1), SEE_VALUE[type]));
    }

private:
    const Position& pos_;
    Square to_;
};

int32_t exchange_value(const Position& pos, Move m) {
    if (m.is_castling()) return 0;
    const Square from = m.from(), to = m.to();
    int32_t gain = 0;
    Bitboard occ = pos.pieces() ^ bb(from);
    if (m.is_en_passant()) {
        gain = SEE_VALUE[PAWN];
        occ ^= bb(to ^ 8);
    } else if (m.is_capture()) {
        gain = SEE_VALUE[type_of(pos.piece_on(to))];
    }
    PieceType at_risk = type_of(pos.piece_on(from));
    if (m.is_promotion()) {
        gain += SEE_VALUE[m.promoted()] - SEE_VALUE[PAWN];
        at_risk = m.promoted();
    }
    ExchangeOracle oracle(pos, to);
    return gain - oracle.gain(occ, Color(pos.side_to_move() ^ 1), SEE_VALUE[at_risk]);
}

constexpr std::string_view ORACLE_FENS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "2kr3r/pp1q1ppp/2n1bn2/3pp3/1b1PP3/2N1BN2/PPPQ1PPP/2KR1B1R w - - 4 10",
    "3q2k1/pb3p1p/4pbp1/2r5/PpN2N2/1P2P2P/5PP1/Q2R2K1 b - - 4 26",
    "r1bq1rk1/ppp2ppp/2np1n2/2b1p3/2BPP3/2P2N2/PP3PPP/RNBQ1RK1 b - d3 0 7",
};

// Random legal games from varied starts visit en passant, promotions, x-ray batteries and
// king captures; every move at every visited node is checked at its exact value and the
// values around it, plus fixed thresholds that exercise the early exits.
TEST(See, ThresholdTestAgreesWithFullExchangeMinimax) {
    constexpr int32_t FIXED[] = {-20'000, -1000, -500, -330, -100, 0,
                                 1,       100,   320,  500,  950,  20'000};
    uint64_t rng = 0x5EE5EE5EE5EE5EEULL;
    auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    int checked = 0;
    for (std::string_view fen : ORACLE_FENS) {
        for (int game = 0; game < 12; ++game) {
            Position pos = from_fen_or_fail(fen);
            for (int ply = 0; ply < 60; ++ply) {
                MoveList moves;
                generate_all(pos, moves);
                if (moves.empty()) break;
                for (Move m : moves) {
                    const int32_t value = exchange_value(pos, m);
                    for (int32_t t : {value - 1, value, value + 1})
                        ASSERT_EQ(see_ge(pos, m, t), value >= t)
                            << pos.to_fen() << " " << m.text() << " threshold " << t;
                    for (int32_t t : FIXED)
                        ASSERT_EQ(see_ge(pos, m, t), value >= t)
                            << pos.to_fen() << " " << m.text() << " threshold " << t;
                    ++checked;
                }
                // Prefer captures so the games keep material tension and reach endings.
                MoveList noisy;
                generate_noisy(pos, noisy);
                const MoveList& pick = !noisy.empty() && next() % 3 != 0 ? noisy : moves;
                pos.make_move(pick[int(next() % uint64_t(pick.size()))]);
            }
        }
    }
    EXPECT_GT(checked, 50'000);
}

}  // namespace
}  // namespace velmar
