// routergen train: fits a KWT4 router to the moves played in self-play records (the 32-byte
// format of tools/datagen/record.h) by minimising the negative log-likelihood of the played
// move under the router's two-level softmax, with Adam over mini-batches.
//
// The network starts from RouterNet::new_v4 and the forward pass here follows RouterNet's own
// (the logit scale stays fixed). Held-out positions are scored with the engine's inference,
// which doubles as a check that the two agree: the first held-out loss must match to 1e-3.
#include "train.h"

#include "router.h"
#include "samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::routergen {

namespace {

// Indexes the spans that net.arrays() returns, so the order here has to match the order there.
// ARRAYS is the count, 12, and also sizes the gradient and moment buffers.
enum Array {
    W1,
    B1,
    PIECE_EMBED,
    PIECE_BIAS,
    DEST_EMBED,
    MOVE_BIAS,
    PROMO,
    MOVE_FLAGS,
    PIECE_FLAGS,
    W2,
    B2,
    GATE,
    ARRAYS
};

float clip01(float x) {
    return std::min(std::max(x, 0.0f), 1.0f);
}
// Derivative of min(max(x, 0), 1)^2.
float squared_clipped_slope(float x) {
    // The slope is zero at both bounds as well as beyond them: 0.5 gives 1, while 0, 1 and 1.2
    // give 0, so a unit that is clipped passes no gradient back.
    return x > 0.0f && x < 1.0f ? 2.0f * x : 0.0f;
}

// Holds gradient sums and Adam moments for a net it does not own. Call accumulate once per sample
// and then step with that number of samples; accumulate leaves the weights alone, and step writes
// them straight into the net through the spans in w_.
class Trainer {
public:
    Trainer(RouterNet& net, float learning_rate)
        : net_(net), w_(net.arrays()), h1_(net.hidden()), h2_(net.hidden2()), lr_(learning_rate) {
        for (int k = 0; k < ARRAYS; ++k) {
            grad_[k].assign(w_[k].size(), 0.0f);
            m_[k].assign(w_[k].size(), 0.0f);
            v_[k].assign(w_[k].size(), 0.0f);
        }
        x1_.resize(h1_), a_.resize(h1_), da_.resize(h1_);
        z2_.resize(h2_), h_.resize(h2_), dh_.resize(h2_), g_.resize(h2_), dg_.resize(h2_);
    }

    // Forward and backward for one position; adds the gradient, returns the loss.
    double accumulate(const RouterSample& s) {
        const Position& pos = s.pos;
        MoveList moves;
        generate_all(pos, moves);
        const int n = moves.count;
        int target = 0;
        while (moves[target] != s.played) ++target;
        const float scale = net_.scale();

        // Layer 1 over the pieces on the board, then layer 2.
        const Color us = pos.side_to_move();
        // XOR with 56 mirrors the rank and keeps the file, so the side to move sees the board from
        // its own side: with Black to move, square 52 becomes 12.
        const int flip = us == WHITE ? 0 : 56;
        features_.clear();
        for (Bitboard occ = pos.pieces(); occ;) {
            const Square sq = pop_lsb(occ);
            const Piece p = pos.piece_on(sq);
            // 384 is 6 types times 64 squares, so own pieces fill the first half of the features
            // and enemy pieces the second. An enemy piece of type 2 on flipped square 12 gives 384
            // + 128 + 12 = 524.
            features_.push_back((color_of(p) != us ? 384 : 0) + type_of(p) * 64 + (sq ^ flip));
        }
        std::copy(w_[B1].begin(), w_[B1].end(), x1_.begin());
        // The inputs are 0 or 1, so the matrix product reduces to adding one row of W1 per piece
        // on the board.
        for (int f : features_)
            for (size_t i = 0; i < h1_; ++i) x1_[i] += w_[W1][f * h1_ + i];
        for (size_t i = 0; i < h1_; ++i) a_[i] = clip01(x1_[i]) * clip01(x1_[i]);
        for (size_t j = 0; j < h2_; ++j) {
            z2_[j] = w_[B2][j] + RouterNet::dot(w_[W2].subspan(j * h1_, h1_), a_);
            h_[j] = clip01(z2_[j]) * clip01(z2_[j]);
        }

        // Piece factor for every moving piece, destination factor only for the played piece:
        // the other pieces' destinations do not enter the loss.
        describe_moves(pos, moves.moves, n, rm_.data(), piece_flags_);
        // Number the distinct from-squares in order of first appearance. group_of maps a square to
        // its number, with -1 for a square no move starts from.
        int groups = 0;
        std::array<int8_t, 64> group_of;
        group_of.fill(-1);
        std::array<uint8_t, 64> group_square{}, group_type{};
        std::array<double, 64> piece_logit{};
        for (int i = 0; i < n; ++i)
            if (group_of[rm_[i].from] < 0) {
                group_of[rm_[i].from] = int8_t(groups);
                group_square[groups] = rm_[i].from;
                group_type[groups++] = rm_[i].type;
            }
        for (int k = 0; k < groups; ++k) {
            const int t = group_type[k], f = group_square[k];
            const size_t tf = size_t(t) * 64 + f;
            // The weights are indexed by type and square together, and the flags add one learned
            // bonus for each bit set.
            double sum =
                w_[PIECE_BIAS][tf] + RouterNet::dot(w_[PIECE_EMBED].subspan(tf * h2_, h2_), h_);
            for (int b = 0; b < ROUTER_PIECE_FLAGS; ++b)
                if (piece_flags_[f] >> b & 1) sum += w_[PIECE_FLAGS][t * ROUTER_PIECE_FLAGS + b];
            piece_logit[k] = scale * sum;
        }
        const int kt = group_of[rm_[target].from];
        const int tt = group_type[kt], ft = group_square[kt];
        const size_t tft = size_t(tt) * 64 + ft;
        // The gate row belongs to the played piece's type and from-square. It is an offset from 1,
        // so a row of zeros passes h_ through unchanged.
        for (size_t j = 0; j < h2_; ++j) g_[j] = h_[j] * (1.0f + w_[GATE][tft * h2_ + j]);
        std::array<double, MoveList::CAPACITY> dest{};
        for (int i = 0; i < n; ++i) {
            if (group_of[rm_[i].from] != kt) continue;
            const RouterMove& r = rm_[i];
            const size_t tq = size_t(tt) * 64 + r.to;
            // One bias per type, from-square and to-square: type 1 from 12 to 28 reads entry 4096
            // + 768 + 28 = 4892.
            double d = w_[MOVE_BIAS][tt * 4096 + ft * 64 + r.to] + w_[PROMO][r.promo]
                       + RouterNet::dot(w_[DEST_EMBED].subspan(tq * h2_, h2_), g_);
            // Clearing the lowest set bit each round visits only the flags that are present:
            // binary 1010 adds bits 1 and 3.
            for (uint32_t bits = r.flags; bits; bits &= bits - 1)
                d += w_[MOVE_FLAGS][tt * ROUTER_MOVE_FLAGS + std::countr_zero(bits)];
            dest[i] = scale * d;
        }

        // Softmaxes and the loss.
        auto softmax = [](double* v, int count, auto&& member) {
            // Subtracting the largest logit makes the largest exponential exactly 1, so nothing
            // overflows and the sum is at least 1 when there is a member. Logits 2 and 0 become 1
            // and 0.135, then 0.881 and 0.119.
            double top = -1e300, sum = 0;
            for (int i = 0; i < count; ++i)
                if (member(i)) top = std::max(top, v[i]);
            // The exponentials overwrite the logits, and the last loop turns them into
            // probabilities, which both the loss and the backward pass read.
            for (int i = 0; i < count; ++i)
                if (member(i)) sum += (v[i] = std::exp(v[i] - top));
            for (int i = 0; i < count; ++i)
                if (member(i)) v[i] /= sum;
        };
        softmax(piece_logit.data(), groups, [](int) { return true; });
        softmax(dest.data(), n, [&](int i) { return group_of[rm_[i].from] == kt; });
        // The floor keeps the logarithm finite when a probability underflows to zero, capping each
        // term near 691. The gradient below uses the unfloored probabilities.
        const double loss =
            -std::log(std::max(piece_logit[kt], 1e-300)) - std::log(std::max(dest[target], 1e-300));

        // Backward.
        std::fill(dh_.begin(), dh_.end(), 0.0f);
        for (int k = 0; k < groups; ++k) {
            // Gradient of the loss with respect to the sum before scaling: probability minus one
            // for the played piece, probability alone for the others. At probability 0.7 the
            // played piece gets -0.3 times the scale, which a descent step turns into a higher
            // logit.
            const float c = float(scale * (piece_logit[k] - (k == kt ? 1.0 : 0.0)));
            const int t = group_type[k], f = group_square[k];
            const size_t tf = size_t(t) * 64 + f;
            grad_[PIECE_BIAS][tf] += c;
            for (int b = 0; b < ROUTER_PIECE_FLAGS; ++b)
                if (piece_flags_[f] >> b & 1) grad_[PIECE_FLAGS][t * ROUTER_PIECE_FLAGS + b] += c;
            for (size_t j = 0; j < h2_; ++j) {
                grad_[PIECE_EMBED][tf * h2_ + j] += c * h_[j];
                // Every moving piece contributes to dh_ here; the destination half joins it after
                // the next loop.
                dh_[j] += c * w_[PIECE_EMBED][tf * h2_ + j];
            }
        }
        std::fill(dg_.begin(), dg_.end(), 0.0f);
        // The same rule over the played piece's moves. The gradient for g_ is collected in dg_
        // first, because the gate has to split it afterwards.
        for (int i = 0; i < n; ++i) {
            if (group_of[rm_[i].from] != kt) continue;
            const RouterMove& r = rm_[i];
            const float c = float(scale * (dest[i] - (i == target ? 1.0 : 0.0)));
            const size_t tq = size_t(tt) * 64 + r.to;
            grad_[MOVE_BIAS][tt * 4096 + ft * 64 + r.to] += c;
            grad_[PROMO][r.promo] += c;
            for (uint32_t bits = r.flags; bits; bits &= bits - 1)
                grad_[MOVE_FLAGS][tt * ROUTER_MOVE_FLAGS + std::countr_zero(bits)] += c;
            for (size_t j = 0; j < h2_; ++j) {
                grad_[DEST_EMBED][tq * h2_ + j] += c * g_[j];
                dg_[j] += c * w_[DEST_EMBED][tq * h2_ + j];
            }
        }
        // Product rule for g = h * (1 + gate). This has to come after dg_ is complete and before
        // layer 2, which needs dh_ from both softmaxes.
        for (size_t j = 0; j < h2_; ++j) {
            grad_[GATE][tft * h2_ + j] += dg_[j] * h_[j];
            dh_[j] += dg_[j] * (1.0f + w_[GATE][tft * h2_ + j]);
        }
        std::fill(da_.begin(), da_.end(), 0.0f);
        for (size_t j = 0; j < h2_; ++j) {
            const float dz = dh_[j] * squared_clipped_slope(z2_[j]);
            // A clipped unit has no gradient to give, so its whole W2 row can be skipped without
            // changing the result.
            if (dz == 0.0f) continue;
            grad_[B2][j] += dz;
            float* gw = &grad_[W2][j * h1_];
            const float* w = &w_[W2][j * h1_];
            for (size_t i = 0; i < h1_; ++i) {
                gw[i] += dz * a_[i];
                da_[i] += dz * w[i];
            }
        }
        for (size_t i = 0; i < h1_; ++i) {
            const float dx = da_[i] * squared_clipped_slope(x1_[i]);
            grad_[B1][i] += dx;
            // From here da_ holds the gradient before the activation, which is what the rows of W1
            // need.
            da_[i] = dx;
        }
        // Each row added in the forward pass gets the same gradient; rows of absent features get
        // none from this position.
        for (int f : features_)
            for (size_t i = 0; i < h1_; ++i) grad_[W1][f * h1_ + i] += da_[i];
        return loss;
    }

    // One Adam step on the mean gradient of `batch` samples; clears the gradient.
    void step(int batch) {
        // Counted before use: at zero steps both corrections below would be 0 and the update would
        // divide by them.
        ++steps_;
        constexpr float BETA1 = 0.9f, BETA2 = 0.999f, EPS = 1e-8f;
        // Undoes the pull of the zero-initialised moments. On the first step m is 0.1 times the
        // gradient and c1 is 0.1, so the quotient is the gradient itself.
        const float c1 = 1.0f - std::pow(BETA1, float(steps_));
        const float c2 = 1.0f - std::pow(BETA2, float(steps_));
        const float inv = 1.0f / float(batch);
        for (int k = 0; k < ARRAYS; ++k) {
            float* w = w_[k].data();
            float* g = grad_[k].data();
            float* m = m_[k].data();
            float* v = v_[k].data();
            // Runs over all weights, including those without gradient in this batch: their moments
            // still decay and can still move them.
            for (size_t i = 0; i < w_[k].size(); ++i) {
                const float gi = g[i] * inv;
                m[i] = BETA1 * m[i] + (1 - BETA1) * gi;
                v[i] = BETA2 * v[i] + (1 - BETA2) * gi * gi;
                w[i] -= lr_ * (m[i] / c1) / (std::sqrt(v[i] / c2) + EPS);
                g[i] = 0.0f;
            }
        }
    }

private:
    RouterNet& net_;
    // Views into the net's own storage, so the net has to outlive the trainer.
    std::array<std::span<float>, 12> w_;
    size_t h1_, h2_;
    float lr_;
    uint64_t steps_ = 0;
    std::array<std::vector<float>, ARRAYS> grad_, m_, v_;
    // Layer inputs and activations of the latest position, kept from the forward pass for the
    // backward pass, plus their gradients. Reused between calls to avoid allocating per sample.
    std::vector<float> x1_, a_, da_, z2_, h_, dh_, g_, dg_;
    std::vector<int> features_;
    std::array<RouterMove, MoveList::CAPACITY> rm_;
    std::array<uint8_t, 64> piece_flags_{};
};

// Scores samples[begin, end) with the engine's inference instead of the trainer's forward pass,
// reusing one scratch for the whole range.
Score evaluate(const RouterNet& net, const std::vector<RouterSample>& samples, size_t begin,
               size_t end) {
    RouterScratch scratch;
    return score_samples(samples, begin, end,
                         [&](const Position& pos, const MoveList& moves, float* out) {
                             net.log_probs(pos, moves.moves, moves.count, out, scratch);
                         });
}

}  // namespace

// Returns 2 for bad arguments, 1 when the data, the loss comparison, the network or the output
// fails, and 0 once the file is written.
int train(int argc, char** argv) {
    // routergen train DATA OUT [H1 [H2]] [epochs=N] [lr=X] [batch=N] [seed=N]
    if (argc < 4) {
        std::fputs("usage: routergen train DATA OUT [H1 [H2]] [epochs=N] [lr=X] [batch=N] "
                   "[seed=N]\n",
                   stderr);
        return 2;
    }
    const std::string data_path = argv[2], out_path = argv[3];
    double h1 = 128, h2 = 32, epochs = 4, lr = 1e-3, batch = 32, seed = 1;
    int sizes = 0;
    for (int i = 4; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const size_t eq = arg.find('=');
        double v = 0;
        // Without an equals sign the whole argument is the number; otherwise only the part after
        // it is.
        if (!parse_number(eq == arg.npos ? arg : arg.substr(eq + 1), v)) {
            std::fprintf(stderr, "routergen train: cannot read %s\n", argv[i]);
            return 2;
        }
        const std::string_view key = eq == arg.npos ? "" : arg.substr(0, eq);
        // The first bare number sets H1 and any later one sets H2. The batch is held to at least
        // 1, since the counter in the training loop would never equal 0.
        if (key.empty())
            (sizes++ == 0 ? h1 : h2) = v;
        else if (key == "epochs")
            epochs = v;
        else if (key == "lr")
            lr = v;
        else if (key == "batch")
            batch = std::max(v, 1.0);
        else if (key == "seed")
            seed = v;
        else {
            std::fprintf(stderr, "routergen train: unknown setting %s\n", argv[i]);
            return 2;
        }
    }
    if (h1 < 1 || h1 > ROUTER_MAX_HIDDEN || h2 < 1 || h2 > ROUTER_MAX_HIDDEN) {
        std::fputs("routergen train: hidden sizes must be 1..4096\n", stderr);
        return 2;
    }

    std::string error;
    std::vector<RouterSample> samples = read_router_samples(data_path, 0, error);
    if (!error.empty()) {
        std::fprintf(stderr, "routergen train: %s\n", error.c_str());
        return 1;
    }
    // Twenty positions leave at least two to hold out, as a tenth is taken rounded down.
    if (samples.size() < 20) {
        std::fprintf(stderr, "routergen train: %zu usable positions in %s\n", samples.size(),
                     data_path.c_str());
        return 1;
    }
    std::mt19937_64 rng{uint64_t(seed)};
    std::shuffle(samples.begin(), samples.end(), rng);
    // Index of the first held-out sample, and so also the number of training samples: 25 samples
    // give 25 - 2 = 23, with 23 and 24 held out.
    const size_t held_out = samples.size() - samples.size() / 10;
    std::printf("%zu positions: %zu for training, %zu held out\n", samples.size(), held_out,
                samples.size() - held_out);

    RouterNet net = RouterNet::new_v4(uint32_t(h1), uint32_t(h2));
    Trainer trainer(net, float(lr));

    // The trainer's forward pass must be the engine's: compare one loss before training.
    {
        // A separate trainer, because accumulate adds to its gradient: with the real one this
        // held-out position would leak into the first step.
        Trainer probe(net, 0.0f);
        const double own = probe.accumulate(samples[held_out]);
        const Score engine = evaluate(net, samples, held_out, held_out + 1);
        if (std::abs(own - engine.nll) > 1e-3) {
            std::fprintf(stderr, "routergen train: trainer loss %.6f, engine %.6f\n", own,
                         engine.nll);
            return 1;
        }
    }

    Score s = evaluate(net, samples, held_out, samples.size());
    std::printf("start: held-out loss %.4f (uniform %.4f), top-1 %.1f%%\n", s.nll, s.uniform,
                100 * s.top1);
    // With epochs=0 the loop is skipped and the starting network is written as it is.
    for (int epoch = 1; epoch <= int(epochs); ++epoch) {
        // Only the training part is reshuffled, so held-out samples never move into it.
        std::shuffle(samples.begin(), samples.begin() + long(held_out), rng);
        double total = 0;
        int in_batch = 0;
        for (size_t i = 0; i < held_out; ++i) {
            // Summed while the weights change, so the printed training loss averages over the
            // epoch, whereas the held-out loss is measured at its end.
            total += trainer.accumulate(samples[i]);
            if (++in_batch == int(batch)) {
                trainer.step(in_batch);
                in_batch = 0;
            }
        }
        // The remainder still counts, averaged over its own size: 100 samples in batches of 32
        // give three full steps and one of 4.
        if (in_batch) trainer.step(in_batch);
        s = evaluate(net, samples, held_out, samples.size());
        std::printf("epoch %d: training loss %.4f, held-out loss %.4f (uniform %.4f), top-1 "
                    "%.1f%%\n",
                    epoch, total / double(held_out), s.nll, s.uniform, 100 * s.top1);
        std::fflush(stdout);
    }

    // Loaded back before the output is opened, so a network that fails to load does not truncate
    // an existing file.
    const std::vector<uint8_t> bytes = net.to_bytes();
    if (!RouterNet::from_bytes(bytes).ok()) {
        std::fputs("routergen train: the trained network does not load\n", stderr);
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open ends up here too, since writing to an unopened stream leaves it in a failed
    // state.
    if (!out) {
        std::perror(out_path.c_str());
        return 1;
    }
    std::printf("wrote %s: KWT4 %gx%g, %zu bytes\n", out_path.c_str(), h1, h2, bytes.size());
    return 0;
}

}  // namespace velmar::routergen
