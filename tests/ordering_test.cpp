/*
 * Checks how moves are scored and handed out for search: the history update arithmetic, the
 * selection of the next best move, the picker that serves moves in bands, the one that ranks a
 * single list, and a simple scoring policy. The picker tests walk random games and compare the
 * moves yielded with the full legal list, so a lost, repeated or misplaced move shows up. History
 * tables are built afresh in each test that needs them, and random numbers come from fixed seeds,
 * so a failure can be reproduced.
 */
#include "ordering.h"
#include "see.h"
#include "test_util.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace velmar {
namespace {

using test::fen;

// Hands the caller sole ownership of cleared tables. The exact values expected later, such as 1000
// after a single update, hold only when the entries start at zero.
std::unique_ptr<Histories> fresh_histories() {
    auto h = std::make_unique<Histories>();
    h->clear();
    return h;
}

// The band a yielded move belongs to, in the order the staged picker must respect.
int band(Move m, int32_t score, Move tt_move) {
    // The table move is tested first because it may also be a capture or equal a killer, and it
    // must count as band 0 either way.
    if (m == tt_move) return 0;
    if (m.is_noisy() && score >= order::GOOD_NOISY) return 1;
    // Killers and the counter move are recognised only by their exact marker scores, so this must
    // come before the general quiet case. All three share a band, which leaves their order among
    // themselves unchecked.
    if (score == order::KILLER_0 || score == order::KILLER_1 || score == order::COUNTER) return 2;
    if (!m.is_noisy()) return 3;
    return 4;
}

TEST(Ordering, HistoryBonusAndMalusFollowTheDepthFormula) {
    struct Case {
        int depth;
        int32_t bonus, malus;
    };
    // Depth 0 must give no change at all. The bonus levels off at 1248 from depth 7 and the malus
    // at 1271 from depth 6, and depth 40 confirms that neither grows past its cap.
    constexpr Case CASES[] = {{0, 0, 0},       {1, 33, 103},    {2, 249, 389},   {5, 897, 1247},
                              {6, 1113, 1271}, {7, 1248, 1271}, {40, 1248, 1271}};
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.depth);
        EXPECT_EQ(history_bonus(c.depth), c.bonus);
        EXPECT_EQ(history_malus(c.depth), c.malus);
    }
}

// The expected values fit entry + change - entry * |change| / 16384. For 8192 and 1000 the
// pull-back is 500, giving 8692, while an entry already at the limit loses exactly what it gains.
TEST(Ordering, GravityStaysWithinTheHistoryRange) {
    EXPECT_EQ(gravity(HISTORY_MAX, 1248), HISTORY_MAX);
    EXPECT_EQ(gravity(-HISTORY_MAX, -1271), -HISTORY_MAX);
    EXPECT_EQ(gravity(0, 1248), 1248);
    EXPECT_EQ(gravity(8192, 1000), 8192 + 1000 - 500);
    EXPECT_EQ(gravity(-8192, -1000), -8192 - 1000 + 500);
    // Any sequence of updates keeps the entry in range.
    test::Rng rng{5};
    int32_t v = 0;
    for (int i = 0; i < 100000; ++i) {
        // Draws from -1271 to 1271, the largest malus in either direction.
        v = gravity(v, int32_t(rng.below(2 * 1271 + 1)) - 1271);
        ASSERT_LE(v, HISTORY_MAX);
        ASSERT_GE(v, -HISTORY_MAX);
    }
}

TEST(Ordering, EqualScoresComeOutInListOrder) {
    Position pos = Position::startpos();
    MoveList list;
    generate_all(pos, list);
    auto drain = [](MovePicker& picker) {
        std::vector<Move> out;
        Move m;
        int32_t s;
        while (picker.next_move(m, s)) out.push_back(m);
        return out;
    };
    // With no scores written, all moves tie, so the output must be the list unchanged.
    MovePicker flat(list);
    EXPECT_EQ(drain(flat), std::vector<Move>(list.begin(), list.end()));

    // Two moves share the top score: the one earlier in the list goes first.
    MovePicker tied(list);
    tied.scores[5] = 9;
    tied.scores[12] = 9;
    tied.scores[2] = 4;
    const std::vector<Move> out = drain(tied);
    // Stops before the indexing below if too few moves came out. Only the three scored moves are
    // compared, since selection by swapping may reorder the zero-score rest.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], list[5]);
    EXPECT_EQ(out[1], list[12]);
    EXPECT_EQ(out[2], list[2]);
}

// The selection against a plain scan of the same rule, over lengths around the vector widths,
// many ties, extreme scores and floors that stop it part-way.
TEST(Ordering, SelectionTakesTheFirstMaximumAtEveryLength) {
    test::Rng rng{5};
    for (int n = 1; n <= 80; ++n) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(testing::Message() << "n " << n << " round " << round);
            MovePicker picker;
            std::vector<std::pair<Move, int32_t>> model;
            // Odd rounds draw scores from just -1, 0 and 1 to force many ties; even rounds use a
            // wide range where ties are rare.
            const int32_t spread = round % 2 ? 3 : 1 << 20;
            for (int i = 0; i < n; ++i) {
                // Numbering from 1 gives each move distinct, non-zero bits, so a wrong choice
                // among equal scores is detected.
                const Move m(uint16_t(i + 1));
                int32_t score = int32_t(rng.below(uint64_t(spread))) - spread / 2;
                if (round % 5 == 4) score = rng.below(2) ? INT32_MIN : INT32_MAX;
                picker.list.push(m);
                picker.scores[i] = score;
                model.emplace_back(m, score);
            }
            // A floor of INT32_MIN lets every score through, even INT32_MIN itself, so the list
            // drains fully. A floor of 0 ends the round at the first negative maximum.
            const int32_t floor = round % 3 == 2 ? 0 : INT32_MIN;
            for (size_t cursor = 0;; ++cursor) {
                // When the cursor reaches the end, this index is out of range; the size test in
                // the expected result keeps it from being read.
                size_t best = cursor;
                for (size_t i = cursor + 1; i < model.size(); ++i)
                    if (model[i].second > model[best].second) best = i;
                Move m;
                int32_t score = 0;
                const bool expected = cursor < model.size() && model[best].second >= floor;
                ASSERT_EQ(picker.next_at_least(floor, m, score), expected) << cursor;
                if (!expected) break;
                ASSERT_EQ(m, model[best].first) << cursor;
                ASSERT_EQ(score, model[best].second);
                // The displaced move lands in the chosen slot, which affects later ties. With A=1,
                // B=1, C=2, C goes first and swaps with A, so B then comes out before A.
                std::swap(model[best], model[cursor]);
            }
        }
    }
}

// Over many positions, with hash, killer and counter moves drawn from anywhere (legal,
// illegal, captures, equal to each other), the staged picker hands out every legal move
// exactly once, in band order, and scores good captures by the exchange test.
TEST(Ordering, StagedPickerYieldsEveryLegalMoveOnceInBandOrder) {
    auto h = fresh_histories();
    test::Rng rng{11};
    int positions = 0;
    std::vector<Move> seen_moves;  // a pool of moves from other positions: often illegal here
    for (std::string_view start : test::varied_fens()) {
        test::random_game(fen(start), rng, 40, [&](const Position& pos) {
            MoveList legal;
            generate_all(pos, legal);
            // The pool must be filled before any pick, because the default case indexes into it.
            for (Move m : legal) seen_moves.push_back(m);
            auto pick = [&]() -> Move {
                switch (rng.below(3)) {
                case 0: return NO_MOVE;
                case 1: return legal.empty() ? NO_MOVE : legal[int(rng.below(legal.size()))];
                default: return seen_moves[rng.below(seen_moves.size())];
                }
            };
            // Some history so the quiet order is not just the list order.
            for (Move m : legal)
                if (!m.is_noisy())
                    h->main_entry(pos.side_to_move(), pawn_threats(pos), m) =
                        int16_t(int(rng.below(2001)) - 1000);
            PickerInputs in;
            in.tt_move = pick();
            in.killer0 = pick();
            // One time in four both killers are the same move, which must still be yielded once.
            in.killer1 = rng.below(4) == 0 ? in.killer0 : pick();
            in.counter = pick();
            in.ctx = h->context(pos.side_to_move(), pawn_threats(pos), 0);
            MainPicker picker(pos, *h, in);
            std::vector<Move> out;
            int last_band = 0;
            Move m;
            int32_t score;
            while (picker.next(m, score)) {
                out.push_back(m);
                const int b = band(m, score, in.tt_move);
                EXPECT_GE(b, last_band) << m.text() << " in " << pos.to_fen();
                last_band = b;
                // An under-promotion may sit in the last band even if it passes the exchange test,
                // so the check for losing captures exempts it.
                const bool under_promotion = m.is_promotion() && m.promoted() != QUEEN;
                if (b == 1) {
                    EXPECT_TRUE(see_ge(pos, m, 0)) << m.text();
                }
                if (b == 4 && !under_promotion) {
                    EXPECT_FALSE(see_ge(pos, m, 0)) << m.text();
                }
            }
            // Multisets keep counts, so a move yielded twice fails the comparison; plain sets
            // would hide it.
            std::multiset<uint16_t> got, want;
            for (Move x : out) got.insert(x.bits);
            for (Move x : legal) want.insert(x.bits);
            EXPECT_EQ(got, want) << pos.to_fen();
            ++positions;
        });
    }
    // Guards against the walks ending early and the checks above passing on hardly any positions.
    EXPECT_GT(positions, 300);
}

TEST(Ordering, AllMovesPathScoresEveryMoveOnce) {
    auto h = fresh_histories();
    test::Rng rng{3};
    for (std::string_view start : test::varied_fens()) {
        test::random_game(fen(start), rng, 20, [&](const Position& pos) {
            MoveList legal;
            generate_all(pos, legal);
            PickerInputs in = picker_inputs(pos, *h, legal.empty() ? NO_MOVE : legal[0], 0);
            // With these extra arguments, and no policy, scores must never rise from one move to
            // the next. The staged test makes no such demand.
            MainPicker picker(pos, *h, in, nullptr, 0, 5);
            std::multiset<uint16_t> got, want;
            Move m;
            int32_t score;
            int32_t previous = INT32_MAX;
            while (picker.next(m, score)) {
                got.insert(m.bits);
                EXPECT_LE(score, previous);
                previous = score;
                if (m == in.tt_move) {
                    EXPECT_EQ(score, order::TT_MOVE);
                }
            }
            for (Move x : legal) want.insert(x.bits);
            EXPECT_EQ(got, want) << pos.to_fen();
        });
    }
}

// A policy that orders by its own scores but knows nothing about the table move.
TEST(Ordering, PolicyOrderStillTriesTheTableMoveFirst) {
    auto h = fresh_histories();
    DummyPolicy policy(1);
    const Position pos =
        fen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1");
    const Move tt_move = pos.parse_uci_move("a2a3");  // a quiet edge move the policy dislikes
    ASSERT_FALSE(tt_move.is_null());
    MainPicker picker(pos, *h, picker_inputs(pos, *h, tt_move, 1), &policy, 1, 5);
    Move m;
    int32_t score;
    ASSERT_TRUE(picker.next(m, score));
    EXPECT_EQ(m, tt_move);
    // Then every capture (policy score >= 1000) before any quiet move (at most 12).
    bool quiet_seen = false;
    // The table move was already taken out above, so neither the capture-first rule nor the score
    // limit applies to it.
    while (picker.next(m, score)) {
        if (!m.is_noisy()) {
            quiet_seen = true;
        } else {
            EXPECT_FALSE(quiet_seen) << m.text();
        }
        EXPECT_LE(std::abs(score), order::POLICY_LIMIT);
    }
}

TEST(Ordering, DummyPolicyScoresCapturesAboveQuietMoves) {
    struct Case {
        std::string_view fen;
        std::string_view move;
        int32_t score;
    };
    // Captures score 1000 plus the victim's value, less a sixteenth-scale attacker term: queen
    // takes rook is 7516 / 16 = 469 after truncation, so 1469. Quiet results fit 14 - |2 * file -
    // 7| - |2 * rank - 7| for the target square, counted from 0: f3 gives 14 - 3 - 3 = 8.
    constexpr Case CASES[] = {
        {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", "e4d5", (950 * 16 - 0) / 16 + 1000},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", "e5d6", 100 + 1000},
        {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8q", 950 + 1000},
        {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8n", 1000},
        {"4k3/8/8/3r4/8/8/8/3QK3 w - - 0 1", "d1d5", (470 * 16 - 4) / 16 + 1000},
        {"4k3/8/8/8/8/8/8/4K1N1 w - - 0 1", "g1f3", 14 - 3 - 3},
        {"4k3/8/8/8/8/8/8/4K1N1 w - - 0 1", "e1d1", 14 - 1 - 7},
        {"4k3/8/8/8/8/2N5/8/4K3 w - - 0 1", "c3d5", 14 - 1 - 1},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.move);
        const Position pos = fen(c.fen);
        const Move m = pos.parse_uci_move(c.move);
        ASSERT_FALSE(m.is_null());
        EXPECT_EQ(DummyPolicy::score(pos, m), c.score);
    }
}

TEST(Ordering, UpdatesReachTheContinuationEntriesOfEarlierMoves) {
    auto h = fresh_histories();
    const Position pos = Position::startpos();
    const Move m = pos.parse_uci_move("g1f3");
    const Piece knight = make_piece(WHITE, KNIGHT);
    // Plies 0..4 with ply 2 a null move: the update at ply 5 reaches plies 4, 3 and 1.
    for (int ply = 0; ply < 5; ++ply)
        h->move_stack[ply] = PlyMove{ply != 2, Piece(ply), Square(ply)};
    // Starting from zero, the pull-back is nil and each reached entry becomes exactly 1000. Plies
    // 4 and 3 land in the near table, ply 1 in the far one, each indexed by the piece and square
    // stored for that ply.
    h->update_history(WHITE, 0, knight, m, 5, 1000);
    EXPECT_EQ(h->main[WHITE][0][0][m.from()][m.to()], 1000);
    EXPECT_EQ(h->cont[4][4][KNIGHT][m.to()], 1000);
    EXPECT_EQ(h->cont[3][3][KNIGHT][m.to()], 1000);
    EXPECT_EQ(h->cont_far[1][1][KNIGHT][m.to()], 1000);
    EXPECT_EQ(h->cont_far[2][2][KNIGHT][m.to()], 0);
    // Read back at ply 5: main + both continuations + half of the far one.
    EXPECT_EQ(h->quiet_history(WHITE, 0, knight, m, 5), 1000 + 1000 + 1000 + 500);
    // Threat indices select another main entry.
    EXPECT_EQ(h->quiet_history(WHITE, bb(m.to()), knight, m, 5), 0 + 1000 + 1000 + 500);

    // Ageing halves the main table, 1000 to 500, and leaves the continuation entries as they were.
    h->age_main();
    EXPECT_EQ(h->main[WHITE][0][0][m.from()][m.to()], 500);
    EXPECT_EQ(h->cont[4][4][KNIGHT][m.to()], 1000);
}

// The result covers squares attacked by pawns of the side not to move. Black's d5 pawn gives c4
// and e4, while White's own a2 and h2 add nothing. The last case checks that edge pawns do not
// wrap round the board: a2 and h2 give only b3 and g3.
TEST(Ordering, PawnThreatsFollowPawnCaptureDirections) {
    const Position pos = fen("4k3/8/8/3p4/8/8/P6P/4K3 w - - 0 1");
    EXPECT_EQ(pawn_threats(pos), bb(make_square(2, 3)) | bb(make_square(4, 3)));
    const Position black = fen("4k3/p6p/8/8/3P4/8/8/4K3 b - - 0 1");
    EXPECT_EQ(pawn_threats(black), bb(make_square(2, 4)) | bb(make_square(4, 4)));
    const Position edges = fen("4k3/8/8/8/8/8/P6P/4K3 b - - 0 1");
    EXPECT_EQ(pawn_threats(edges), bb(make_square(1, 2)) | bb(make_square(6, 2)));
}

}  // namespace
}  // namespace velmar
