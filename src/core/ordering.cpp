/*
 * Scores moves for the search and hands them out best first, one per call. Histories holds the
 * tables the scores come from: context() picks out the rows for the moves that led to a ply, and
 * update_history() adjusts the same rows afterwards. MovePicker is a lazy selection sort over one
 * scored list. MainPicker builds on it, either generating moves in stages so that an early cutoff
 * skips later work, or scoring the whole list at once, optionally through a MovePolicy.
 * picker_inputs() must read the killers and move stack for the ply before a MainPicker is built.
 */
#include "ordering.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#if VELMAR_AVX2
#include <immintrin.h>
#endif

#include "see.h"

namespace velmar {

namespace {

// En passant is tested first because the captured pawn is not on the target square. A capture that
// also promotes to a queen adds both values; an under-promotion adds nothing for the new piece.
// The board must still be as it was before the move.
int32_t victim_value(const Position& pos, Move m) {
    int32_t v = 0;
    if (m.is_en_passant())
        v = ORDER_VALUE[PAWN];
    else if (m.is_capture())
        v = ORDER_VALUE[type_of(pos.piece_on(m.to()))];
    if (m.is_promotion() && m.promoted() == QUEEN) v += ORDER_VALUE[QUEEN];
    return v;
}

bool is_under_promotion(Move m) {
    return m.is_promotion() && m.promoted() != QUEEN;
}

// The lowest index in [from, n) holding the largest of s[from .. n); from < n. The scan runs
// at every node that looks past its first moves, and a compare-and-branch per move mispredicts
// often, so the wider builds take the maximum a vector at a time and then find its first
// occurrence.
#if VELMAR_AVX2
int32_t max_lanes(__m256i v) {
    // Folds the vector in half three times, 8 lanes to 4 to 2 to 1, so lane 0 ends up with the
    // maximum.
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(m);
}
#endif

int first_max_index(const int32_t* s, int from, int n) {
#if VELMAR_AVX512
    // Masked loads read nothing at or past n.
    auto lanes = [n](int i) { return __mmask16(_bzhi_u32(0xFFFF, unsigned(std::min(n - i, 16)))); };
    // INT32_MIN cannot beat a real score, and lanes outside the mask keep their old value. With
    // from 3 and n 24 the first step covers indexes 3 to 18 and the second has mask 0x1F for 19 to
    // 23.
    __m512i best = _mm512_set1_epi32(INT32_MIN);
    for (int i = from; i < n; i += 16) {
        const __mmask16 k = lanes(i);
        best = _mm512_mask_max_epi32(best, k, best, _mm512_maskz_loadu_epi32(k, s + i));
    }
    // Masked forms throughout: g++ 12 sees an undefined operand in the plain ones.
    const __m512i top = _mm512_set1_epi32(
        max_lanes(_mm256_max_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, best, 0),
                                   _mm512_maskz_extracti64x4_epi64(0xFF, best, 1))));
    // No end test is needed: top came from this same range, so a hit comes before n. The lowest
    // set bit is the lowest index, which settles ties as the scalar loop does.
    for (int i = from;; i += 16) {
        const __mmask16 k = lanes(i);
        const __mmask16 hit =
            _mm512_mask_cmpeq_epi32_mask(k, _mm512_maskz_loadu_epi32(k, s + i), top);
        if (hit) return i + std::countr_zero(unsigned(hit));
    }
#elif VELMAR_AVX2
    // The first score seeds the maximum, whole blocks of eight follow, and the scalar loop takes
    // the rest. For from 0 and n 20 that is index 0, then 1 to 8 and 9 to 16, then 17 to 19.
    int32_t top = s[from];
    int i = from + 1;
    if (n - i >= 8) {
        __m256i best = _mm256_set1_epi32(INT32_MIN);
        for (; i + 8 <= n; i += 8)
            best =
                _mm256_max_epi32(best, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
        top = std::max(top, max_lanes(best));
    }
    for (; i < n; ++i) top = std::max(top, s[i]);
    for (i = from;; ++i)
        if (s[i] == top) return i;
#else
    int best = from;
    // The strict comparison keeps the earliest of equal scores.
    for (int i = from + 1; i < n; ++i)
        if (s[i] > s[best]) best = i;
    return best;
#endif
}

}  // namespace

// Zeroing the whole object also resets the made flags of the move stack, so context() finds no
// earlier moves until new ones are recorded.
void Histories::clear() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

// Division truncates toward zero, so -7 becomes -3 and both 1 and -1 become 0. The capture and
// continuation tables are left alone.
void Histories::age_main() {
    for (auto& a : main)
        for (auto& b : a)
            for (auto& c : b)
                for (auto& d : c)
                    for (int16_t& v : d) v = int16_t(v / 2);
}

// Entry ply - 1 of the move stack is the move that led to this ply. A pointer is set only when
// that ply exists and a move was made there. The pointers lead into this object's tables, so they
// show later updates and must not outlive it.
HistoryContext Histories::context(Color side, Bitboard threats, int ply) const {
    HistoryContext ctx;
    ctx.side = side;
    ctx.threats = threats;
    if (ply >= 1 && move_stack[ply - 1].made)
        ctx.cont1 = &cont[move_stack[ply - 1].piece][move_stack[ply - 1].to];
    if (ply >= 2 && move_stack[ply - 2].made)
        ctx.cont2 = &cont[move_stack[ply - 2].piece][move_stack[ply - 2].to];
    if (ply >= 4 && move_stack[ply - 4].made)
        ctx.far4 = &cont_far[type_of(move_stack[ply - 4].piece)][move_stack[ply - 4].to];
    return ctx;
}

// Applies the bonus to the main entry and to the continuation entries one, two and four plies
// back, the same plies context() reads. The move stack below ply must therefore still describe the
// line that led to this node.
void Histories::update_history(Color side, Bitboard threats, Piece piece, Move m, int ply,
                               int32_t bonus) {
    int16_t& e = main_entry(side, threats, m);
    e = gravity(e, bonus);
    const PieceType t = type_of(piece);
    const Square to = m.to();
    // The far table gets the full bonus although it is read at half weight.
    for (int back : {1, 2}) {
        if (ply < back || !move_stack[ply - back].made) continue;
        const PlyMove& pm = move_stack[ply - back];
        int16_t& c = cont[pm.piece][pm.to][t][to];
        c = gravity(c, bonus);
    }
    if (ply >= 4 && move_stack[ply - 4].made) {
        const PlyMove& pm = move_stack[ply - 4];
        int16_t& c = cont_far[type_of(pm.piece)][pm.to][t][to];
        c = gravity(c, bonus);
    }
}

bool DummyPolicy::score_moves(const Position& pos, const Move* moves, int count, int32_t* scores,
                              int, int) {
    for (int i = 0; i < count; ++i) scores[i] = score(pos, moves[i]);
    return true;
}

// Quiet moves score by closeness to the centre: a corner gives 14 - 7 - 7 = 0 and e4 gives 14 - 1
// - 1 = 12. The 1000 offset puts noisy moves on a separate, higher scale.
int32_t DummyPolicy::score(const Position& pos, Move m) {
    if (!m.is_noisy()) {
        int f = file_of(m.to()), r = rank_of(m.to());
        return 14 - std::abs(2 * f - 7) - std::abs(2 * r - 7);
    }
    int32_t attacker = type_of(pos.piece_on(m.from()));
    return (victim_value(pos, m) * 16 - attacker) / 16 + 1000;
}

// With all scores equal to 0, moves come out in list order until a scoring function fills them in.
MovePicker::MovePicker(const MoveList& moves) : list(moves) {
    for (int i = 0; i < list.count; ++i) scores[i] = 0;
}

// One selection sort step: the best move in [cursor, count) is swapped to the cursor, so moves
// already returned form a prefix. Scores 5, 9, 7 become 9, 5, 7 and then 9, 7, 5. When the best is
// under the floor nothing changes, so a later call with a lower floor carries on from the same
// place.
bool MovePicker::next_at_least(int32_t floor, Move& m, int32_t& score) {
    const int n = list.count;
    if (cursor >= n) return false;
    const int best = first_max_index(scores, cursor, n);
    if (scores[best] < floor) return false;
    m = list.moves[best];
    score = scores[best];
    list.moves[best] = list.moves[cursor];
    scores[best] = scores[cursor];
    list.moves[cursor] = m;
    scores[cursor] = score;
    ++cursor;
    return true;
}

// The factor 16 makes one unit of victim value outweigh any difference in attacker type, which
// only breaks ties toward the cheaper attacker. Capture history is added after division by 32.
int32_t capture_part(const Position& pos, const Histories& h, Move m) {
    const Piece piece = pos.piece_on(m.from());
    return h.capture[piece][m.to()][captured_type(pos, m)] / 32 + 16 * victim_value(pos, m)
           - type_of(piece);
}

int32_t mvv_lva(const Position& pos, Move m) {
    return 16 * victim_value(pos, m) - type_of(pos.piece_on(m.from()));
}

// The killers and counter move are copied, so table changes made while searching child nodes do
// not alter them. The context still points at the live history tables.
PickerInputs picker_inputs(const Position& pos, const Histories& h, Move tt_move, int ply) {
    PickerInputs in;
    in.tt_move = tt_move;
    in.killer0 = h.killers[ply][0];
    in.killer1 = h.killers[ply][1];
    if (ply >= 1 && h.move_stack[ply - 1].made)
        in.counter = h.counter_moves[h.move_stack[ply - 1].piece][h.move_stack[ply - 1].to];
    in.ctx = h.context(pos.side_to_move(), pawn_threats(pos), ply);
    return in;
}

MainPicker::MainPicker(const Position& pos, const Histories& h, const PickerInputs& in)
    : pos_(pos), h_(h), in_(in), stage_(Stage::TT) {
}

// The full list goes into noisy_, which next() drains from Stage::ALL. Without a policy, or when
// it returns false, the normal ranking overwrites anything it wrote. A policy that keeps the
// normal order only adds its bonus to plain quiet moves.
MainPicker::MainPicker(const Position& pos, const Histories& h, const PickerInputs& in,
                       MovePolicy* policy, int ply, int depth)
    : pos_(pos), h_(h), in_(in), stage_(Stage::ALL) {
    MovePicker& picker = noisy_.emplace();
    MoveList& list = picker.list;
    generate_all(pos, list);
    const int n = list.count;

    bool policy_scored = false;
    // A policy may score fewer moves than it was given; the rest keep 0.
    for (int i = 0; i < n; ++i) picker.scores[i] = 0;
    if (policy) policy_scored = policy->score_moves(pos, list.moves, n, picker.scores, ply, depth);
    if (policy_scored && !policy->keeps_normal_order()) {
        for (int i = 0; i < n; ++i) {
            int32_t s = picker.scores[i];
            picker.scores[i] = s < -order::POLICY_LIMIT  ? -order::POLICY_LIMIT
                               : s > order::POLICY_LIMIT ? order::POLICY_LIMIT
                                                         : s;
            if (!policy->ranks_tt_move() && list.moves[i] == in.tt_move)
                picker.scores[i] = order::TT_MOVE;
        }
        return;
    }
    const bool add_bonus = policy_scored;
    for (int i = 0; i < n; ++i) {
        const Move m = list.moves[i];
        int32_t s;
        // The first matching class wins, so a capturing under-promotion ranks as an
        // under-promotion, and a killer that is also the counter move ranks as a killer.
        if (m == in.tt_move)
            s = order::TT_MOVE;
        else if (is_under_promotion(m))
            s = order::UNDER_PROMOTION;
        else if (m.is_noisy())
            s = (see_ge(pos, m, 0) ? order::GOOD_NOISY : order::BAD_NOISY)
                + capture_part(pos, h, m);
        else if (m == in.killer0)
            s = order::KILLER_0;
        else if (m == in.killer1)
            s = order::KILLER_1;
        else if (m == in.counter)
            s = order::COUNTER;
        else {
            s = h.quiet_history(in.ctx, pos.piece_on(m.from()), m);
            if (add_bonus) s += policy->quiet_order_bonus(pos, m);
        }
        picker.scores[i] = s;
    }
}

// Killers and counter moves were stored at other positions, so here they may be illegal or have
// become captures. Noisy moves and the hash move are refused because other stages return them.
bool MainPicker::usable_quiet(Move m) const {
    return !m.is_null() && !m.is_noisy() && m != in_.tt_move && is_legal_move(pos_, m);
}

// Each stage sets its successor before returning a move, so the next call resumes there; a stage
// with nothing to offer falls through. After DONE every call returns false.
bool MainPicker::next(Move& m, int32_t& score) {
    switch (stage_) {
    case Stage::TT:
        stage_ = Stage::GEN_NOISY;
        if (!in_.tt_move.is_null() && is_legal_move(pos_, in_.tt_move)) {
            m = in_.tt_move;
            score = order::TT_MOVE;
            return true;
        }
        [[fallthrough]];
    case Stage::GEN_NOISY: {
        MovePicker& noisy = noisy_.emplace();
        MoveList& list = noisy.list;
        generate_noisy(pos_, list);
        int n = 0;
        // Compacts the list in place, which works because n never passes i. The hash move is
        // dropped since the first stage has dealt with it.
        for (int i = 0; i < list.count; ++i) {
            const Move x = list.moves[i];
            if (x == in_.tt_move) continue;
            list.moves[n] = x;
            noisy.scores[n] = is_under_promotion(x)
                                  ? order::UNDER_PROMOTION
                                  : (see_ge(pos_, x, 0) ? order::GOOD_NOISY : order::BAD_NOISY)
                                        + capture_part(pos_, h_, x);
            ++n;
        }
        list.count = n;
        stage_ = Stage::GOOD_NOISY;
        [[fallthrough]];
    }
    case Stage::GOOD_NOISY:
        // The floor applies to the whole score, so a capture that passes see_ge but has a negative
        // capture_part waits for BAD_NOISY.
        if (noisy_->next_at_least(order::GOOD_NOISY, m, score)) return true;
        stage_ = Stage::KILLER0;
        [[fallthrough]];
    case Stage::KILLER0:
        stage_ = Stage::KILLER1;
        if (usable_quiet(in_.killer0)) {
            m = in_.killer0;
            score = order::KILLER_0;
            return true;
        }
        [[fallthrough]];
    case Stage::KILLER1:
        stage_ = Stage::COUNTER;
        // An equal killer was already tried in the previous stage; the counter move is checked
        // against both killers for the same reason.
        if (in_.killer1 != in_.killer0 && usable_quiet(in_.killer1)) {
            m = in_.killer1;
            score = order::KILLER_1;
            return true;
        }
        [[fallthrough]];
    case Stage::COUNTER:
        stage_ = Stage::GEN_QUIET;
        if (in_.counter != in_.killer0 && in_.counter != in_.killer1 && usable_quiet(in_.counter)) {
            m = in_.counter;
            score = order::COUNTER;
            return true;
        }
        [[fallthrough]];
    case Stage::GEN_QUIET: {
        MovePicker& quiet = quiet_.emplace();
        MoveList& list = quiet.list;
        generate_quiet(pos_, list);
        int n = 0;
        for (int i = 0; i < list.count; ++i) {
            const Move x = list.moves[i];
            // These moves had their own stages, so leaving them in would return them twice.
            if (x == in_.tt_move || x == in_.killer0 || x == in_.killer1 || x == in_.counter)
                continue;
            list.moves[n] = x;
            quiet.scores[n] = h_.quiet_history(in_.ctx, pos_.piece_on(x.from()), x);
            ++n;
        }
        list.count = n;
        stage_ = Stage::QUIET;
        [[fallthrough]];
    }
    case Stage::QUIET:
        if (quiet_->next_move(m, score)) return true;
        stage_ = Stage::BAD_NOISY;
        [[fallthrough]];
    case Stage::BAD_NOISY:
    case Stage::ALL:
        // The cursor of noisy_ still stands after the good captures, so only the ones held back
        // remain. In the ALL stage this walks the entire list.
        if (noisy_->next_move(m, score)) return true;
        stage_ = Stage::DONE;
        [[fallthrough]];
    case Stage::DONE: break;
    }
    return false;
}

// Quiet moves use the main history alone, without the continuation tables, and captures are not
// split by see_ge.
void score_qsearch(MovePicker& picker, const Position& pos, const Histories& h,
                   const HistoryContext& ctx, Move tt_move) {
    for (int i = 0; i < picker.list.count; ++i) {
        const Move m = picker.list.moves[i];
        picker.scores[i] = m == tt_move   ? order::TT_MOVE
                           : m.is_noisy() ? order::GOOD_NOISY + capture_part(pos, h, m)
                                          : h.main_value(ctx.side, ctx.threats, m);
    }
}

void score_probcut(MovePicker& picker, const Position& pos) {
    for (int i = 0; i < picker.list.count; ++i)
        picker.scores[i] = mvv_lva(pos, picker.list.moves[i]);
}

}  // namespace velmar
