// The KWT5 training mode of routergen: the mixture-of-experts router's forward pass with its
// exact gradient, over the weights held as one flat array in file order. RouterMoeNet keeps
// its fields private, so the trainer owns the floats and writes the file bytes itself; the
// engine's loader then reads them back for the checks.
#pragma once

#include "position.h"
#include "samples.h"
#include "types.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmar::routergen {

// Where each field of a KWT5 file lies in the flat array of its floats (the file after its
// 20-byte header). Offsets count floats.
struct MoeLayout {
    struct Block {
        size_t conv1, bias1, conv2, bias2;
    };
    struct Field {
        std::string name;
        size_t offset, size;
    };

    MoeLayout(uint32_t channels, uint32_t block_count, uint32_t expert_count);
    size_t expert_inputs() const { return 12 * size_t(c) + 66; }
    // Every field in file order; block fields are named conv1.0, bias1.0, ...
    std::vector<Field> fields() const;

    uint32_t c, b, e;
    size_t stem, stem_bias;
    std::vector<Block> blocks;
    size_t piece_embed, proj, proj_bias, proj_out, piece_offset, experts, gate, gate2, gate_bias,
        move_bias;
    size_t total;
};

// Seeded starting weights scaled for training: unit-scale tower activations, small outputs so
// the first predictions are close to uniform, zero biases.
std::vector<float> moe_initial_weights(const MoeLayout& layout, uint64_t seed);
// The KWT5 file of these weights.
std::vector<uint8_t> moe_file_bytes(const MoeLayout& layout, std::span<const float> weights);
// The weights of a KWT5 file whose header names this layout's sizes.
Result<std::vector<float>> moe_weights_from_bytes(const MoeLayout& layout,
                                                  std::span<const uint8_t> bytes);

// Forward and backward pass of one position. Real is float for training and double for the
// gradient check; each thread owns one.
template <typename Real> class MoeBackprop {
public:
    explicit MoeBackprop(const MoeLayout& layout);
    ~MoeBackprop();
    MoeBackprop(const MoeBackprop&) = delete;
    MoeBackprop& operator=(const MoeBackprop&) = delete;

    // -log P(played) as RouterMoeNet::log_probs computes it with top_k 0. With `grad`, also
    // adds the loss's gradient with respect to every weight to grad[0..layout.total).
    double loss(std::span<const Real> weights, const RouterSample& sample, Real* grad);

private:
    struct Scratch;
    std::unique_ptr<Scratch> s_;
};

extern template class MoeBackprop<float>;
extern template class MoeBackprop<double>;

// routergen train5 DATA OUT [C [B [E]]] [epochs=N] [lr=X] [batch=N] [seed=N] [holdout=N]
// [threads=N] [positions=N]; returns the exit code. positions caps the usable positions read.
int train_moe(int argc, char** argv);

} // namespace velmar::routergen
