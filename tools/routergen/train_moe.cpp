// routergen train5: fits a KWT5 mixture-of-experts router to the moves played in self-play
// records (tools/datagen/record.h) by minimising the negative log-likelihood of the played move
// under RouterMoeNet's two-level output with top_k 0, with Adam over mini-batches split across
// threads.
//
// The forward pass follows RouterMoeNet::log_probs step for step. As in the KWT4 trainer only
// the played piece's destinations are scored: the other pieces' destinations cancel out of its
// log-likelihood. The gradient is exact, up to the expert choice, which is piecewise constant:
//   - the two experts with the highest gate logits get gradient, mixed by the softmax of their
//     logits, which carries gradient into gate, gate2 and gate_bias;
//   - the expert inputs carry it back into the tower at the from-, to- and neighbour squares
//     and into every square through the board mean;
//   - the piece log-probability is also an expert input (feature 62). It is propagated, not
//     stopped: its weight differs between experts, so it shifts the destination softmax, and
//     cutting that path would leave the loss and its gradient disagreeing;
//   - the piece factor's MLP carries it back into the tower at each moving piece's square, and
//     the residual tower passes all of it down to the stem.
// The gradient check of tests/router_moe_train_test.cpp holds the two passes together.
#include "train_moe.h"

#include "router.h"
#include "router_moe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string_view>
#include <thread>

namespace velmar::routergen {

namespace {

constexpr int PLANES = int(MOE_PLANES);
constexpr int EMBED = MOE_PIECE_EMBED;
constexpr int GATE_IN = MOE_GATE_INPUTS;
constexpr int ACTIVE = MOE_ACTIVE_EXPERTS;
constexpr size_t MOVE_BIAS_SIZE = 6 * 4096;
// The expert input that holds the piece's log-probability, after the 12 C tower values.
constexpr size_t PIECE_LP_FEATURE = 62;

// Same order as the engine's expert input.
constexpr int NEIGHBOUR_STEPS[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                       {1, 0},   {-1, 1}, {0, 1},  {1, 1}};

template <typename Real>
Real silu(Real v) {
    return v / (Real(1) + std::exp(-v));
}
template <typename Real>
Real silu_slope(Real v) {
    const Real sigma = Real(1) / (Real(1) + std::exp(-v));
    return sigma * (Real(1) + v * (Real(1) - sigma));
}
// SiLU of pre[i] into out[i], and its slope over pre[i] in place: the tower keeps the slopes
// for the backward pass, one exponential per value.
template <typename Real>
void silu_keep_slope(Real* pre, Real* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Real v = pre[i], sigma = Real(1) / (Real(1) + std::exp(-v));
        out[i] = v * sigma;
        pre[i] = sigma * (Real(1) + v * (Real(1) - sigma));
    }
}

Bitboard oriented(Bitboard b, Color us) {
    return us == WHITE ? b : __builtin_bswap64(b);
}

// The transpose of a convolution is the convolution with in and out swapped and the kernel
// turned half a circle: flipped[i][o][8 - t] = weights[o][i][t]. The input gradient then runs
// through conv3x3_8x8 itself.
template <typename Real>
void flip_kernel(const Real* weights, int in_count, int out_count, Real* flipped) {
    for (int o = 0; o < out_count; ++o)
        for (int i = 0; i < in_count; ++i)
            for (int t = 0; t < 9; ++t)
                flipped[(size_t(i) * out_count + o) * 9 + 8 - t] =
                    weights[(size_t(o) * in_count + i) * 9 + t];
}

// Eight partial sums, then a fixed pairwise order: the inner loop stays one vector
// multiply-add per eight floats without asking the compiler to reorder a float reduction.
template <typename Real>
Real sum_lanes(const Real (&acc)[8]) {
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

template <typename Real>
Real dot(const Real* a, const Real* b, size_t n) {
    Real acc[8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int lane = 0; lane < 8; ++lane) acc[lane] += a[i + lane] * b[i + lane];
    Real sum = sum_lanes(acc);
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

template <typename Real>
Real dot64(const Real* a, const Real* b) {
    Real acc[8] = {};
    for (int s = 0; s < 64; s += 8)
        for (int lane = 0; lane < 8; ++lane) acc[lane] += a[s + lane] * b[s + lane];
    return sum_lanes(acc);
}

// Adds dL/dweights and dL/dbias of a convolution given its input and dL/dout. Each tap is a
// 64-square dot product of dout with a shifted copy of the input plane.
template <typename Real>
void conv3x3_weight_grad(const Real* in, const Real* dout, int in_count, int out_count,
                         Real* dweights, Real* dbias) {
    for (int o = 0; o < out_count; ++o) {
        Real acc[8] = {};
        for (int s = 0; s < 64; s += 8)
            for (int lane = 0; lane < 8; ++lane) acc[lane] += dout[o * 64 + s + lane];
        dbias[o] += sum_lanes(acc);
    }
    alignas(64) Real pad[3][80];
    for (int i = 0; i < in_count; ++i) {
        pad_plane_3x3(in + size_t(i) * 64, pad);
        for (int o = 0; o < out_count; ++o) {
            const Real* d = dout + size_t(o) * 64;
            Real* g = dweights + (size_t(o) * in_count + i) * 9;
            for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) g[ky * 3 + kx] += dot64(d, pad[kx] + ky * 8);
        }
    }
}

}  // namespace

MoeLayout::MoeLayout(uint32_t channels, uint32_t block_count, uint32_t expert_count)
    : c(channels), b(block_count), e(expert_count) {
    size_t at = 0;
    auto take = [&](size_t n) {
        const size_t start = at;
        at += n;
        return start;
    };
    const size_t cc = c;
    stem = take(cc * PLANES * 9);
    stem_bias = take(cc);
    for (uint32_t k = 0; k < b; ++k) {
        Block block;
        block.conv1 = take(9 * cc * cc);
        block.bias1 = take(cc);
        block.conv2 = take(9 * cc * cc);
        block.bias2 = take(cc);
        blocks.push_back(block);
    }
    piece_embed = take(6 * EMBED);
    proj = take(cc * (cc + EMBED));
    proj_bias = take(cc);
    proj_out = take(cc);
    piece_offset = take(1);
    experts = take(size_t(e) * expert_inputs());
    gate = take(size_t(e) * GATE_IN);
    gate2 = take(size_t(e) * GATE_IN);
    gate_bias = take(GATE_IN);
    move_bias = take(MOVE_BIAS_SIZE);
    total = at;
}

std::vector<MoeLayout::Field> MoeLayout::fields() const {
    const size_t cc = c;
    std::vector<Field> out = {{"stem", stem, cc * PLANES * 9}, {"stem_bias", stem_bias, cc}};
    for (uint32_t k = 0; k < b; ++k) {
        const std::string n = "." + std::to_string(k);
        out.push_back({"conv1" + n, blocks[k].conv1, 9 * cc * cc});
        out.push_back({"bias1" + n, blocks[k].bias1, cc});
        out.push_back({"conv2" + n, blocks[k].conv2, 9 * cc * cc});
        out.push_back({"bias2" + n, blocks[k].bias2, cc});
    }
    const std::vector<Field> tail = {{"piece_embed", piece_embed, 6 * EMBED},
                                     {"proj", proj, cc * (cc + EMBED)},
                                     {"proj_bias", proj_bias, cc},
                                     {"proj_out", proj_out, cc},
                                     {"piece_offset", piece_offset, 1},
                                     {"experts", experts, size_t(e) * expert_inputs()},
                                     {"gate", gate, size_t(e) * GATE_IN},
                                     {"gate2", gate2, size_t(e) * GATE_IN},
                                     {"gate_bias", gate_bias, GATE_IN},
                                     {"move_bias", move_bias, MOVE_BIAS_SIZE}};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<float> moe_initial_weights(const MoeLayout& l, uint64_t seed) {
    std::vector<float> w(l.total, 0.0f);
    std::mt19937_64 rng{seed};
    auto fill = [&](size_t at, size_t n, double bound) {
        for (size_t i = 0; i < n; ++i)
            w[at + i] = float(bound * (double(rng() >> 11) * 0x1.0p-52 - 1.0));
    };
    // Uniform with variance 1 / fan-in. The second convolution of a block starts at half that,
    // so each block starts near SiLU of its input and the tower's scale does not grow with B.
    const double cc = l.c;
    fill(l.stem, size_t(cc) * PLANES * 9, std::sqrt(3.0 / (9.0 * PLANES)));
    for (const MoeLayout::Block& b : l.blocks) {
        fill(b.conv1, size_t(9 * cc * cc), std::sqrt(3.0 / (9.0 * cc)));
        fill(b.conv2, size_t(9 * cc * cc), 0.5 * std::sqrt(3.0 / (9.0 * cc)));
    }
    fill(l.piece_embed, 6 * EMBED, 0.5);
    fill(l.proj, size_t(cc * (cc + EMBED)), std::sqrt(3.0 / (cc + EMBED)));
    // The outputs start small: every piece and every destination of a piece start about equally
    // likely, so the starting held-out loss is that of the two-level structure alone.
    fill(l.proj_out, size_t(cc), 0.1 * std::sqrt(3.0 / cc));
    fill(l.experts, l.e * l.expert_inputs(), 0.1 * std::sqrt(3.0 / double(l.expert_inputs())));
    // The gate starts well spread, so that different moves mix different experts and the
    // experts' gradients differ from the first step.
    fill(l.gate, size_t(l.e) * GATE_IN, 1.0);
    fill(l.gate2, size_t(l.e) * GATE_IN, 1.0);
    return w;
}

std::vector<uint8_t> moe_file_bytes(const MoeLayout& l, std::span<const float> weights) {
    std::vector<uint8_t> out;
    out.reserve(RouterMoeNet::HEADER_BYTES + 4 * weights.size());
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    for (char ch : {'K', 'W', 'T', '5'}) out.push_back(uint8_t(ch));
    for (uint32_t v : {l.c, l.b, l.e, MOE_PLANES}) put(v);
    for (float x : weights) {
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        put(bits);
    }
    return out;
}

Result<std::vector<float>> moe_weights_from_bytes(const MoeLayout& l,
                                                  std::span<const uint8_t> bytes) {
    const std::vector<uint8_t> head = moe_file_bytes(l, {});
    if (bytes.size() != head.size() + 4 * l.total
        || !std::equal(head.begin(), head.end(), bytes.begin()))
        return Error{"not a KWT5 file of C=" + std::to_string(l.c) + " B=" + std::to_string(l.b)
                     + " E=" + std::to_string(l.e)};
    std::vector<float> w(l.total);
    std::memcpy(w.data(), bytes.data() + head.size(), 4 * l.total);
    return w;
}

template <typename Real>
struct MoeBackprop<Real>::Scratch {
    explicit Scratch(const MoeLayout& layout) : l(layout) {
        const size_t plane_floats = size_t(l.c) * 64;
        planes.resize(PLANES * 64);
        stem_slope.resize(plane_floats);
        x.resize((l.b + 1) * plane_floats);
        y_slope.resize(l.b * plane_floats);
        y.resize(l.b * plane_floats);
        sum_slope.resize(l.b * plane_floats);
        dx.resize(plane_floats);
        ds.resize(plane_floats);
        dy.resize(plane_floats);
        flipped.resize(9 * size_t(l.c) * l.c);
        mean.resize(l.c);
        dmean.resize(l.c);
        piece_in.resize(l.c + EMBED);
        dpiece_in.resize(l.c + EMBED);
        z.resize(64 * size_t(l.c));
        din.resize(l.expert_inputs());
    }

    MoeLayout l;
    // Tower: x holds the B + 1 stage outputs, each C planes of 64; a block's y is the inner
    // SiLU and its sum is x plus the second convolution. The slopes are those of the SiLUs.
    std::vector<Real> planes, stem_slope, x, y_slope, y, sum_slope, dx, ds, dy, flipped;
    std::vector<Real> mean, dmean, piece_in, dpiece_in, z, expert_in, din;
    std::array<RouterMove, MoveList::CAPACITY> moves;
    std::array<uint8_t, 64> piece_flags{};
};

template <typename Real>
MoeBackprop<Real>::MoeBackprop(const MoeLayout& layout) : s_(std::make_unique<Scratch>(layout)) {
}

template <typename Real>
MoeBackprop<Real>::~MoeBackprop() = default;

template <typename Real>
double MoeBackprop<Real>::loss(std::span<const Real> weights, const RouterSample& sample,
                               Real* grad) {
    Scratch& s = *s_;
    const MoeLayout& l = s.l;
    const Real* w = weights.data();
    const Position& pos = sample.pos;
    const size_t c = l.c, plane_floats = c * 64;
    const int ci = int(c);
    MoveList list;
    generate_all(pos, list);
    const int count = list.count;
    int target = 0;
    while (target < count && list[target] != sample.played) ++target;
    if (target == count) fatal("training sample with an illegal move");

    // 1. Input planes, from the side to move's view.
    const Color us = pos.side_to_move(), them = us ^ 1;
    const int flip = us == WHITE ? 0 : 56;
    Real* planes = s.planes.data();
    std::fill(s.planes.begin(), s.planes.end(), Real(0));
    for (Bitboard occ = pos.pieces(); occ;) {
        const Square sq = pop_lsb(occ);
        const Piece p = pos.piece_on(sq);
        planes[((color_of(p) == us ? 0 : 6) + type_of(p)) * 64 + (sq ^ flip)] = Real(1);
    }
    const uint8_t rights[4] = {
        us == WHITE ? WHITE_OO : BLACK_OO, us == WHITE ? WHITE_OOO : BLACK_OOO,
        us == WHITE ? BLACK_OO : WHITE_OO, us == WHITE ? BLACK_OOO : WHITE_OOO};
    for (int i = 0; i < 4; ++i)
        if (pos.castling() & rights[i])
            std::fill(planes + (12 + i) * 64, planes + (13 + i) * 64, Real(1));
    if (pos.en_passant() != SQ_NONE) planes[16 * 64 + (pos.en_passant() ^ flip)] = Real(1);
    const Bitboard their_pawns = oriented(pos.pieces(them, PAWN), us);
    for (Bitboard a = ((their_pawns & ~FILE_A) >> 9) | ((their_pawns & ~FILE_H) >> 7); a;)
        planes[17 * 64 + pop_lsb(a)] = Real(1);
    for (Bitboard own = oriented(pos.by_color(us), us); own;)
        planes[18 * 64 + pop_lsb(own)] = Real(1);

    // 2-3. Tower, keeping the slope of every SiLU for the backward pass.
    conv3x3_8x8(planes, w + l.stem, w + l.stem_bias, PLANES, ci, s.stem_slope.data());
    silu_keep_slope(s.stem_slope.data(), s.x.data(), plane_floats);
    for (uint32_t b = 0; b < l.b; ++b) {
        const MoeLayout::Block& k = l.blocks[b];
        const Real* xb = s.x.data() + b * plane_floats;
        Real* y_slope = s.y_slope.data() + b * plane_floats;
        Real* y = s.y.data() + b * plane_floats;
        Real* sum_slope = s.sum_slope.data() + b * plane_floats;
        conv3x3_8x8(xb, w + k.conv1, w + k.bias1, ci, ci, y_slope);
        silu_keep_slope(y_slope, y, plane_floats);
        conv3x3_8x8(y, w + k.conv2, w + k.bias2, ci, ci, sum_slope);
        for (size_t i = 0; i < plane_floats; ++i) sum_slope[i] += xb[i];
        silu_keep_slope(sum_slope, s.x.data() + (b + 1) * plane_floats, plane_floats);
    }
    const Real* x = s.x.data() + l.b * plane_floats;

    // 4. Piece factor per distinct from-square, in order of first appearance.
    describe_moves(pos, list.moves, count, s.moves.data(), s.piece_flags);
    std::array<int8_t, 64> group_of;
    group_of.fill(-1);
    std::array<uint8_t, 64> group_square{}, group_type{}, group_size{};
    std::array<Real, 64> piece_lp{};
    int groups = 0;
    for (int i = 0; i < count; ++i) {
        const RouterMove& rm = s.moves[i];
        if (group_of[rm.from] < 0) {
            group_of[rm.from] = int8_t(groups);
            group_square[groups] = rm.from;
            group_type[groups++] = rm.type;
        }
        ++group_size[group_of[rm.from]];
    }
    const size_t piece_inputs = c + EMBED;
    for (int g = 0; g < groups; ++g) {
        for (size_t ch = 0; ch < c; ++ch) s.piece_in[ch] = x[ch * 64 + group_square[g]];
        for (int j = 0; j < EMBED; ++j)
            s.piece_in[c + j] = w[l.piece_embed + group_type[g] * EMBED + j];
        Real score = w[l.piece_offset];
        Real* z = s.z.data() + g * c;
        for (size_t j = 0; j < c; ++j) {
            z[j] = w[l.proj_bias + j]
                   + dot(w + l.proj + j * piece_inputs, s.piece_in.data(), piece_inputs);
            score += w[l.proj_out + j] * silu(z[j]);
        }
        piece_lp[g] = score;
    }

    // 5. Log-softmax over the moving pieces; piece_prob keeps the softmax for the backward pass.
    std::array<Real, 64> piece_prob{};
    {
        const Real top = *std::max_element(piece_lp.begin(), piece_lp.begin() + groups);
        double sum = 0;
        for (int g = 0; g < groups; ++g) sum += std::exp(double(piece_lp[g] - top));
        const Real log_sum = Real(std::log(sum));
        for (int g = 0; g < groups; ++g) {
            piece_lp[g] = piece_lp[g] - top - log_sum;
            piece_prob[g] = std::exp(piece_lp[g]);
        }
    }

    // 6-7. Destination factor of the played piece's moves (members), experts gated as in the
    // engine.
    const int played_group = group_of[s.moves[target].from];
    for (size_t ch = 0; ch < c; ++ch) {
        Real sum = 0;
        for (int sq = 0; sq < 64; ++sq) sum += x[ch * 64 + sq];
        s.mean[ch] = sum / Real(64);
    }
    const int their_king = pos.king_square(them) ^ flip, own_king = pos.king_square(us) ^ flip;
    const size_t n_in = l.expert_inputs();
    struct Member {
        int move;
        int chosen;
        int expert[ACTIVE];
        Real weight[ACTIVE], product[ACTIVE];
        Real u[GATE_IN], hidden[GATE_IN];
        Real dest;
    };
    std::array<Member, MoveList::CAPACITY> members;
    int member_count = 0;
    for (int i = 0; i < count; ++i)
        if (group_of[s.moves[i].from] == played_group) members[member_count++].move = i;
    if (s.expert_in.size() < size_t(member_count) * n_in)
        s.expert_in.resize(size_t(member_count) * n_in);
    for (int m = 0; m < member_count; ++m) {
        Member& mb = members[m];
        const RouterMove& rm = s.moves[mb.move];
        const int f = rm.from, q = rm.to;
        Real* in = s.expert_in.data() + size_t(m) * n_in;
        Real u[GATE_IN];
        moe_expert_inputs(x, s.mean.data(), c, rm, s.piece_flags[f], piece_lp[played_group],
                          {their_king, own_king, group_size[played_group], count, pos.in_check()},
                          in, u);
        for (int j = 0; j < GATE_IN; ++j) {
            mb.u[j] = u[j];
            mb.hidden[j] = silu(u[j] + w[l.gate_bias + j]);
        }
        Real best_logit[ACTIVE];
        int chosen = 0;
        for (uint32_t e = 0; e < l.e; ++e) {
            Real logit = 0;
            for (int j = 0; j < GATE_IN; ++j)
                logit += w[l.gate + e * GATE_IN + j] * u[j]
                         + w[l.gate2 + e * GATE_IN + j] * mb.hidden[j];
            // The engine's insertion: strictly higher logits move up, ties keep the lower index.
            int at = chosen;
            while (at > 0 && logit > best_logit[at - 1]) --at;
            if (at >= ACTIVE) continue;
            for (int r = std::min(chosen, ACTIVE - 1); r > at; --r) {
                mb.expert[r] = mb.expert[r - 1];
                best_logit[r] = best_logit[r - 1];
            }
            mb.expert[at] = int(e);
            best_logit[at] = logit;
            chosen = std::min(chosen + 1, ACTIVE);
        }
        mb.chosen = chosen;
        Real weight_sum = 0, mix = 0;
        for (int r = 0; r < chosen; ++r) {
            mb.weight[r] = std::exp(best_logit[r] - best_logit[0]);
            weight_sum += mb.weight[r];
            mb.product[r] = dot(w + l.experts + size_t(mb.expert[r]) * n_in, in, n_in);
        }
        for (int r = 0; r < chosen; ++r) {
            mb.weight[r] /= weight_sum;
            mix += mb.weight[r] * mb.product[r];
        }
        mb.dest = mix + w[l.move_bias + rm.type * 4096 + f * 64 + q];
    }

    // 8. The loss: -(log P(piece) + log P(destination | piece)).
    Real top = -std::numeric_limits<Real>::infinity();
    for (int m = 0; m < member_count; ++m) top = std::max(top, members[m].dest);
    double sum = 0;
    for (int m = 0; m < member_count; ++m) sum += std::exp(double(members[m].dest - top));
    const Real log_sum = Real(std::log(sum));
    int target_member = 0;
    while (members[target_member].move != target) ++target_member;
    const double loss =
        -double(piece_lp[played_group] + (members[target_member].dest - top - log_sum));
    if (!grad) return loss;

    // Backward. dx gathers dL/d(final tower values); the board mean's share is spread last.
    std::fill(s.dx.begin(), s.dx.end(), Real(0));
    std::fill(s.dmean.begin(), s.dmean.end(), Real(0));
    Real* dx = s.dx.data();
    // dL/d(piece log-probability of the played piece): -1 from the loss itself, plus its use
    // as expert input 62 by every member.
    Real dpiece_lp = -1;
    Real* din = s.din.data();
    for (int m = 0; m < member_count; ++m) {
        const Member& mb = members[m];
        const RouterMove& rm = s.moves[mb.move];
        const int f = rm.from, q = rm.to;
        const Real* in = s.expert_in.data() + size_t(m) * n_in;
        // dL/d(destination logit) of the destination softmax.
        const Real gd = Real(std::exp(double(mb.dest - top) - double(log_sum)))
                        - (mb.move == target ? Real(1) : Real(0));
        grad[l.move_bias + rm.type * 4096 + f * 64 + q] += gd;
        Real mix = 0;
        for (int r = 0; r < mb.chosen; ++r) mix += mb.weight[r] * mb.product[r];
        std::fill(din, din + n_in, Real(0));
        Real dhidden[GATE_IN] = {};
        for (int r = 0; r < mb.chosen; ++r) {
            const size_t e = size_t(mb.expert[r]);
            const Real scale = gd * mb.weight[r];
            Real* ge = grad + l.experts + e * n_in;
            const Real* we = w + l.experts + e * n_in;
            for (size_t j = 0; j < n_in; ++j) {
                ge[j] += scale * in[j];
                din[j] += scale * we[j];
            }
            // Softmax of the chosen logits: d mix / d logit_r = weight_r (product_r - mix).
            const Real dlogit = scale * (mb.product[r] - mix);
            for (int j = 0; j < GATE_IN; ++j) {
                grad[l.gate + e * GATE_IN + j] += dlogit * mb.u[j];
                grad[l.gate2 + e * GATE_IN + j] += dlogit * mb.hidden[j];
                dhidden[j] += dlogit * w[l.gate2 + e * GATE_IN + j];
            }
        }
        for (int j = 0; j < GATE_IN; ++j)
            grad[l.gate_bias + j] += dhidden[j] * silu_slope(mb.u[j] + w[l.gate_bias + j]);
        for (size_t ch = 0; ch < c; ++ch) {
            dx[ch * 64 + f] += din[ch] + din[2 * c + ch] * in[c + ch];
            dx[ch * 64 + q] += din[c + ch] + din[2 * c + ch] * in[ch];
            s.dmean[ch] += din[11 * c + ch];
        }
        for (int n = 0; n < 8; ++n) {
            const int nf = file_of(q) + NEIGHBOUR_STEPS[n][0],
                      nr = rank_of(q) + NEIGHBOUR_STEPS[n][1];
            if (nf < 0 || nf > 7 || nr < 0 || nr > 7) continue;
            for (size_t ch = 0; ch < c; ++ch) dx[ch * 64 + nr * 8 + nf] += din[(3 + n) * c + ch];
        }
        dpiece_lp += din[12 * c + PIECE_LP_FEATURE];
    }

    // Piece factor: d log_softmax_p / d score_g = [g == p] - prob_g.
    for (int g = 0; g < groups; ++g) {
        const Real dscore = dpiece_lp * ((g == played_group ? Real(1) : Real(0)) - piece_prob[g]);
        const int f = group_square[g], t = group_type[g];
        for (size_t ch = 0; ch < c; ++ch) s.piece_in[ch] = x[ch * 64 + f];
        for (int j = 0; j < EMBED; ++j) s.piece_in[c + j] = w[l.piece_embed + t * EMBED + j];
        std::fill(s.dpiece_in.begin(), s.dpiece_in.end(), Real(0));
        grad[l.piece_offset] += dscore;
        const Real* z = s.z.data() + g * c;
        for (size_t j = 0; j < c; ++j) {
            grad[l.proj_out + j] += dscore * silu(z[j]);
            const Real dz = dscore * w[l.proj_out + j] * silu_slope(z[j]);
            grad[l.proj_bias + j] += dz;
            Real* gp = grad + l.proj + j * piece_inputs;
            const Real* wp = w + l.proj + j * piece_inputs;
            for (size_t i = 0; i < piece_inputs; ++i) {
                gp[i] += dz * s.piece_in[i];
                s.dpiece_in[i] += dz * wp[i];
            }
        }
        for (size_t ch = 0; ch < c; ++ch) dx[ch * 64 + f] += s.dpiece_in[ch];
        for (int j = 0; j < EMBED; ++j) grad[l.piece_embed + t * EMBED + j] += s.dpiece_in[c + j];
    }
    for (size_t ch = 0; ch < c; ++ch) {
        const Real share = s.dmean[ch] / Real(64);
        for (int sq = 0; sq < 64; ++sq) dx[ch * 64 + sq] += share;
    }

    // Tower, last block first: x' = SiLU(x + conv2(SiLU(conv1(x)))).
    Real* ds = s.ds.data();
    Real* dy = s.dy.data();
    for (uint32_t b = l.b; b-- > 0;) {
        const MoeLayout::Block& k = l.blocks[b];
        const Real* xb = s.x.data() + b * plane_floats;
        const Real* y_slope = s.y_slope.data() + b * plane_floats;
        const Real* y = s.y.data() + b * plane_floats;
        const Real* sum_slope = s.sum_slope.data() + b * plane_floats;
        for (size_t i = 0; i < plane_floats; ++i) ds[i] = dx[i] * sum_slope[i];
        conv3x3_weight_grad(y, ds, ci, ci, grad + k.conv2, grad + k.bias2);
        flip_kernel(w + k.conv2, ci, ci, s.flipped.data());
        std::fill(dy, dy + plane_floats, Real(0));
        conv3x3_8x8(ds, s.flipped.data(), static_cast<const Real*>(nullptr), ci, ci, dy);
        for (size_t i = 0; i < plane_floats; ++i) dy[i] *= y_slope[i];
        conv3x3_weight_grad(xb, dy, ci, ci, grad + k.conv1, grad + k.bias1);
        // The residual path passes ds straight through; the convolution path adds onto it.
        std::copy(ds, ds + plane_floats, dx);
        flip_kernel(w + k.conv1, ci, ci, s.flipped.data());
        conv3x3_8x8(dy, s.flipped.data(), static_cast<const Real*>(nullptr), ci, ci, dx);
    }
    for (size_t i = 0; i < plane_floats; ++i) dx[i] *= s.stem_slope[i];
    conv3x3_weight_grad(planes, dx, PLANES, ci, grad + l.stem, grad + l.stem_bias);
    return loss;
}

template class MoeBackprop<float>;
template class MoeBackprop<double>;

namespace {

// The engine's inference over samples[begin, end), top_k 0.
Score evaluate(const RouterMoeNet& net, const std::vector<RouterSample>& samples, size_t begin,
               size_t end) {
    MoeScratch scratch;
    return score_samples(samples, begin, end,
                         [&](const Position& pos, const MoveList& moves, float* out) {
                             net.log_probs(pos, moves.moves, moves.count, 0, out, scratch);
                         });
}

// The largest difference between the trainer's loss and the engine's over samples[begin, end).
double engine_difference(const MoeLayout& layout, const std::vector<float>& weights,
                         const RouterMoeNet& net, const std::vector<RouterSample>& samples,
                         size_t begin, size_t end) {
    MoeBackprop<float> own(layout);
    double worst = 0;
    for (size_t i = begin; i < end; ++i) {
        const double trainer = own.loss(weights, samples[i], nullptr);
        const double engine = evaluate(net, samples, i, i + 1).nll;
        worst = std::max(worst, std::abs(trainer - engine));
    }
    return worst;
}

// Adam on the mean gradient of a batch, with per-thread gradient buffers summed in a fixed
// order so that a run repeats for a given thread count.
class Optimiser {
public:
    Optimiser(const MoeLayout& layout, std::vector<float>& weights, int threads)
        : weights_(weights), m_(layout.total, 0.0f), v_(layout.total, 0.0f) {
        for (int t = 0; t < threads; ++t) {
            workers_.push_back(std::make_unique<MoeBackprop<float>>(layout));
            grads_.emplace_back(layout.total, 0.0f);
        }
    }

    // One step of size lr over samples[begin, end); returns the summed loss.
    double step(const std::vector<RouterSample>& samples, size_t begin, size_t end, float lr) {
        const size_t n = end - begin, parts = workers_.size();
        std::vector<double> losses(parts, 0.0);
        auto run = [&](size_t t) {
            for (size_t i = begin + n * t / parts; i < begin + n * (t + 1) / parts; ++i)
                losses[t] += workers_[t]->loss(weights_, samples[i], grads_[t].data());
        };
        std::vector<std::thread> helpers;
        for (size_t t = 1; t < parts; ++t) helpers.emplace_back(run, t);
        run(0);
        for (std::thread& h : helpers) h.join();

        ++steps_;
        constexpr float BETA1 = 0.9f, BETA2 = 0.999f, EPS = 1e-8f;
        const float c1 = 1.0f - std::pow(BETA1, float(steps_));
        const float c2 = 1.0f - std::pow(BETA2, float(steps_));
        const float inv = 1.0f / float(n);
        float* w = weights_.data();
        for (size_t i = 0; i < weights_.size(); ++i) {
            float g = 0;
            for (std::vector<float>& buffer : grads_) {
                g += buffer[i];
                buffer[i] = 0.0f;
            }
            g *= inv;
            m_[i] = BETA1 * m_[i] + (1 - BETA1) * g;
            v_[i] = BETA2 * v_[i] + (1 - BETA2) * g * g;
            w[i] -= lr * (m_[i] / c1) / (std::sqrt(v_[i] / c2) + EPS);
        }
        double total = 0;
        for (double x : losses) total += x;
        return total;
    }

private:
    std::vector<float>& weights_;
    uint64_t steps_ = 0;
    std::vector<float> m_, v_;
    std::vector<std::unique_ptr<MoeBackprop<float>>> workers_;
    std::vector<std::vector<float>> grads_;
};

}  // namespace

int train_moe(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: routergen train5 DATA OUT [C [B [E]]] [epochs=N] [lr=X] [batch=N] "
                   "[seed=N] [holdout=N] [threads=N] [positions=N]\n",
                   stderr);
        return 2;
    }
    const std::string data_path = argv[2], out_path = argv[3];
    double sizes[3] = {16, 2, 4};
    double epochs = 1, lr = 8e-3, batch = 32, seed = 1, holdout = -1, positions = 0;
    double threads = std::min(2u, std::max(1u, std::thread::hardware_concurrency()));
    int size_count = 0;
    for (int i = 4; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const size_t eq = arg.find('=');
        double v = 0;
        if (!parse_number(eq == arg.npos ? arg : arg.substr(eq + 1), v)) {
            std::fprintf(stderr, "routergen train5: cannot read %s\n", argv[i]);
            return 2;
        }
        const std::string_view key = eq == arg.npos ? "" : arg.substr(0, eq);
        if (key.empty() && size_count < 3)
            sizes[size_count++] = v;
        else if (key == "epochs")
            epochs = v;
        else if (key == "lr")
            lr = v;
        else if (key == "batch")
            batch = std::max(v, 1.0);
        else if (key == "seed")
            seed = v;
        else if (key == "holdout")
            holdout = std::max(v, 1.0);
        else if (key == "threads")
            threads = std::clamp(v, 1.0, 64.0);
        else if (key == "positions")
            positions = std::max(v, 0.0);
        else {
            std::fprintf(stderr, "routergen train5: unknown setting %s\n", argv[i]);
            return 2;
        }
    }
    const double c = sizes[0], b = sizes[1], e = sizes[2];
    if (c < 1 || c > MOE_MAX_CHANNELS || b < 0 || b > MOE_MAX_BLOCKS || e < 1 || e > 1024) {
        std::fputs("routergen train5: needs 1 <= C <= 256, B <= 16, 1 <= E <= 1024\n", stderr);
        return 2;
    }

    std::string error;
    std::vector<RouterSample> samples = read_router_samples(data_path, size_t(positions), error);
    if (!error.empty()) {
        std::fprintf(stderr, "routergen train5: %s\n", error.c_str());
        return 1;
    }
    const size_t held = holdout > 0 ? size_t(holdout) : samples.size() / 10;
    if (samples.size() < 20 || held >= samples.size()) {
        std::fprintf(stderr, "routergen train5: %zu usable positions in %s, %zu to hold out\n",
                     samples.size(), data_path.c_str(), held);
        return 1;
    }
    // The held-out positions are the last of the data, before any shuffling: records come in
    // game order, so they are other games than the training positions, not their neighbours.
    const size_t train_end = samples.size() - held;
    std::printf("%zu positions: %zu for training, %zu held out\n", samples.size(), train_end, held);

    const MoeLayout layout{uint32_t(c), uint32_t(b), uint32_t(e)};
    std::vector<float> weights = moe_initial_weights(layout, uint64_t(seed));
    auto engine_net = [&] { return RouterMoeNet::from_bytes(moe_file_bytes(layout, weights)); };

    // The trainer's forward pass must be the engine's: compare the losses of a few held-out
    // positions before training and again after.
    const size_t check_end = std::min(samples.size(), train_end + 200);
    auto check = [&](const char* when) {
        Result<RouterMoeNet> net = engine_net();
        if (!net.ok()) {
            std::fprintf(stderr, "routergen train5: the engine refuses the network: %s\n",
                         net.error().message.c_str());
            return false;
        }
        const double worst =
            engine_difference(layout, weights, net.value(), samples, train_end, check_end);
        std::printf("engine check %s: %zu held-out positions, largest loss difference %.2g\n", when,
                    check_end - train_end, worst);
        if (worst > 1e-3) {
            std::fputs("routergen train5: the trainer's loss differs from the engine's\n", stderr);
            return false;
        }
        return true;
    };
    if (!check("at start")) return 1;

    Score s = evaluate(engine_net().value(), samples, train_end, samples.size());
    std::printf("start: held-out loss %.4f (uniform %.4f), top-1 %.1f%%\n", s.nll, s.uniform,
                100 * s.top1);
    std::fflush(stdout);

    std::mt19937_64 rng{uint64_t(seed)};
    Optimiser optimiser(layout, weights, int(threads));
    // The step size falls linearly to a tenth over the run. One epoch of 60,000 self-play
    // positions at the default sizes and batches of 32: held-out loss 2.58 against 2.63 with
    // a constant step; lr 4e-3 gave 2.60 and 1.6e-2 gave 2.61. Batches of 64 lost 0.02.
    const size_t batches = (train_end + size_t(batch) - 1) / size_t(batch);
    const double total_steps = double(batches) * std::max(1, int(epochs));
    size_t steps = 0;
    using Clock = std::chrono::steady_clock;
    double train_seconds = 0;
    for (int epoch = 1; epoch <= int(epochs); ++epoch) {
        std::shuffle(samples.begin(), samples.begin() + long(train_end), rng);
        const auto start = Clock::now();
        double total = 0;
        for (size_t at = 0; at < train_end; at += size_t(batch))
            total += optimiser.step(samples, at, std::min(train_end, at + size_t(batch)),
                                    float(lr * (1.0 - 0.9 * double(steps++) / total_steps)));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        train_seconds += seconds;
        s = evaluate(engine_net().value(), samples, train_end, samples.size());
        std::printf("epoch %d: training loss %.4f, held-out loss %.4f (uniform %.4f), top-1 "
                    "%.1f%%, %.0f positions/s\n",
                    epoch, total / double(train_end), s.nll, s.uniform, 100 * s.top1,
                    double(train_end) / std::max(seconds, 1e-9));
        std::fflush(stdout);
    }
    if (!check("after training")) return 1;

    const std::vector<uint8_t> bytes = moe_file_bytes(layout, weights);
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        std::perror(out_path.c_str());
        return 1;
    }
    std::printf("wrote %s: KWT5 C=%g B=%g E=%g, %zu bytes, %.0f s of training on %g threads\n",
                out_path.c_str(), c, b, e, bytes.size(), train_seconds, threads);
    return 0;
}

}  // namespace velmar::routergen
