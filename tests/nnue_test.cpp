/*
 * Checks the network loader and evaluator against values worked out independently in the tests.
 * Byte images are built from a shape and its section offsets, then loaded, and the result is
 * compared with markers, exact messages or a reference score. The scalar refresh is first held to
 * a direct reading of the feature definition; the incrementally updated accumulators and vector
 * sums are then held to the scalar code along random move sequences. Evaluators follow a fixed
 * protocol: reset on a position first, then push a move before it is made and pop it when it is
 * unmade.
 */
#include "movegen.h"
#include "nnue.h"
#include "test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velmar {
namespace {

using test::fen;
using test::Rng;

// One accepted network format. The padded size is the exact size rounded up to the next multiple
// of 64: 1,579,010 becomes 1,579,072. A head adds three rows of 4096 bytes and three 2-byte
// biases, 12,294 bytes in all, which is the gap between neighbouring entries of the table. Tests
// pick entries by index, so reordering the table changes what they cover.
struct Shape {
    uint32_t king_buckets;
    uint32_t output_buckets;
    bool head;
    size_t exact;
    size_t padded;
};

// The accepted sizes, written out rather than computed.
constexpr Shape SHAPES[] = {
    {1, 1, false, 1'579'010, 1'579'072},   {1, 1, true, 1'591'304, 1'591'360},
    {1, 8, false, 1'607'696, 1'607'744},   {1, 8, true, 1'619'990, 1'620'032},
    {4, 1, false, 6'297'602, 6'297'664},   {4, 1, true, 6'309'896, 6'309'952},
    {4, 8, false, 6'326'288, 6'326'336},   {4, 8, true, 6'338'582, 6'338'624},
    {8, 1, false, 12'589'058, 12'589'120}, {8, 1, true, 12'601'352, 12'601'408},
    {8, 8, false, 12'617'744, 12'617'792}, {8, 8, true, 12'630'038, 12'630'080},
};

// Compared as a whole string, so a change of wording in the loader has to be made here too. The
// lower limit is -127: -128 is refused although it would fit in a signed byte.
const std::string RANGE_ERROR = "output weights outside -127..127 (train with weight clipping)";

// The full refusal text for a length of n bytes. Only n varies; the sizes quoted are those for one
// king bucket and one output bucket, whatever shape the file was meant to have.
std::string size_error(size_t n) {
    return "network file has " + std::to_string(n)
           + " bytes; a (768->1024)x2->1 network needs 1579010 (1579072 padded), or 1591304 "
             "(1591360 padded) with a W/D/L head (other sizes: king/output buckets)";
}

// Offsets of the sections of a file, in bytes.
struct Layout {
    // Each offset is the end of the section before it, so the sections have no gaps. Without a
    // head, head_weights, head_bias and end coincide, and loops over the head sections run zero
    // times.
    size_t ft_bias, out_weights, out_bias, head_weights, head_bias, end;
    explicit Layout(const Shape& s) {
        // Each king bucket has 768 rows of 1024 two-byte weights, 1,572,864 bytes. For one king
        // and one output bucket, adding 2048 for the feature biases, 4096 for the output weights
        // and 2 for the output bias gives 1,579,010, the first exact size in the table.
        ft_bias = size_t(s.king_buckets) * 768 * 1024 * 2;
        out_weights = ft_bias + 2048;
        out_bias = out_weights + s.output_buckets * 4096;
        head_weights = out_bias + s.output_buckets * 2;
        head_bias = head_weights + (s.head ? 3 * 4096 : 0);
        end = head_bias + (s.head ? 6 : 0);
    }
};

// Stores v low byte first whatever the host's byte order. Negative values wrap modulo 2^16, so -2
// becomes 0xFFFE and is written as FE FF. The offset counts bytes, not 16-bit values, and both
// bytes must lie inside the vector.
void put16(std::vector<uint8_t>& bytes, size_t offset, int v) {
    bytes[offset] = uint8_t(uint16_t(v) & 0xFF);
    bytes[offset + 1] = uint8_t(uint16_t(v) >> 8);
}

// Both ends are included, hence the + 1: -48 to 48 is 97 possible values. Needs lo <= hi.
int uniform(Rng& rng, int lo, int hi) {
    return lo + int(rng.below(uint64_t(hi - lo + 1)));
}

// A seeded random network whose hidden sums spread over both sides of the clipping window.
std::vector<uint8_t> random_net(const Shape& s, uint64_t seed, bool padded = false) {
    // The sections are filled in file order from a single generator, so the same shape, seed and
    // padding flag give the same bytes. Adding or moving a draw changes the sections filled after
    // it.
    Rng rng{seed};
    const Layout at(s);
    std::vector<uint8_t> bytes(padded ? s.padded : s.exact);
    for (size_t o = 0; o < at.ft_bias; o += 2) put16(bytes, o, uniform(rng, -48, 48));
    // The biases centre on 128, about the middle of a 0 to 255 window, so that the feature weights
    // added to them push some sums below it and others above.
    for (size_t o = at.ft_bias; o < at.out_weights; o += 2) put16(bytes, o, uniform(rng, -64, 320));
    // Output weights, and the head weights below, stay within -127 to 127 because the loader
    // refuses anything outside; the biases have no such limit and range wider.
    for (size_t o = at.out_weights; o < at.out_bias; o += 2)
        put16(bytes, o, uniform(rng, -127, 127));
    for (size_t o = at.out_bias; o < at.head_weights; o += 2)
        put16(bytes, o, uniform(rng, -3000, 3000));
    for (size_t o = at.head_weights; o < at.head_bias; o += 2)
        put16(bytes, o, uniform(rng, -127, 127));
    for (size_t o = at.head_bias; o < at.end; o += 2) put16(bytes, o, uniform(rng, -9000, 9000));
    // Padding is filled with random bytes rather than zeros, so a loader that read it as data
    // would give itself away. With an exact-size vector this loop does nothing.
    for (size_t o = at.end; o < bytes.size(); ++o) bytes[o] = uint8_t(rng.next());
    return bytes;
}

// For bytes that are expected to load. The check is an EXPECT because gtest's ASSERT macros can
// only be used in functions returning void. Callers often pass a temporary vector, so the network
// has to stay usable after the bytes are gone.
std::shared_ptr<const Network> load(const std::vector<uint8_t>& bytes) {
    Result<Network> net = Network::from_bytes(bytes);
    EXPECT_TRUE(net.ok()) << net.error().message;
    return std::make_shared<const Network>(std::move(net.value()));
}

// Compares shapes first, because the ranges read below are sized from a alone and would not fit a
// b with fewer rows.
bool weights_equal(const Network& a, const Network& b) {
    if (a.king_buckets() != b.king_buckets() || a.output_buckets() != b.output_buckets()
        || a.has_head() != b.has_head())
        return false;
    // The extra row takes in the 1024 values after the last weight row, where the feature biases
    // follow. For one king bucket that is 769 x 1024 values compared in one pass.
    const size_t ft = (a.row_count() + 1) * 1024;
    if (!std::equal(a.row(0), a.row(0) + ft, b.row(0))) return false;
    // All eight output slots are compared whatever the bucket count, so slots a smaller network
    // does not fill must agree as well.
    for (int k = 0; k < 8; ++k)
        if (!std::equal(a.output_weights(k), a.output_weights(k) + 2048, b.output_weights(k))
            || a.output_bias(k) != b.output_bias(k))
            return false;
    // The head is read only when present; testing a is enough because the shapes have already been
    // found equal.
    for (int k = 0; a.has_head() && k < 3; ++k)
        if (!std::equal(a.head_weights(k), a.head_weights(k) + 2048, b.head_weights(k))
            || a.head_bias(k) != b.head_bias(k))
            return false;
    return true;
}

TEST(Nnue, LoaderAcceptsExactlyTheListedSizes) {
    // One byte longer than the largest padded size, so that the n + 1 probe for that size still
    // lies inside the buffer. Every length tried is a prefix of this one vector.
    std::vector<uint8_t> zeros(12'630'081);  // all-zero weights are valid at every length
    auto check_refused = [&](size_t n) {
        SCOPED_TRACE(n);
        Result<Network> net = Network::from_bytes(std::span(zeros.data(), n));
        ASSERT_FALSE(net.ok());
        EXPECT_EQ(net.error().message, size_error(n));
    };
    for (const Shape& s : SHAPES)
        for (size_t n : {s.exact, s.padded}) {
            // The shape must be recovered from the length alone, since the content is zero
            // throughout. That works only because no two shapes share an exact or padded size.
            SCOPED_TRACE(n);
            Result<Network> net = Network::from_bytes(std::span(zeros.data(), n));
            ASSERT_TRUE(net.ok()) << net.error().message;
            EXPECT_EQ(net.value().king_buckets(), s.king_buckets);
            EXPECT_EQ(net.value().output_buckets(), s.output_buckets);
            EXPECT_EQ(net.value().has_head(), s.head);
            // The neighbours on both sides must be refused, which rules out a loader that accepts
            // any length between the exact and the padded size.
            check_refused(n - 1);
            check_refused(n + 1);
        }
    check_refused(0);
    check_refused(2);
}

// Each section's first and last value carries a marker, so a misplaced section shows.
TEST(Nnue, SectionsLandInOrderAndPaddingIsIgnored) {
    for (const Shape& s : SHAPES) {
        SCOPED_TRACE(s.exact);
        const Layout at(s);
        // After the zero fill on the next line, only the bytes from at.end onwards keep 0xA5. The
        // padded and exact images thus carry the same network and differ only in their tail.
        std::vector<uint8_t> bytes(s.padded, 0xA5);  // padding garbage
        std::fill(bytes.begin(), bytes.begin() + long(at.end), 0);
        // Byte offset of the last feature row. For one king bucket it is 767 x 2048 = 1,570,816,
        // and 2046 bytes further is the final weight, directly before the feature biases.
        const size_t last_row = (size_t(s.king_buckets) * 768 - 1) * 2048;
        put16(bytes, 0, 1001);
        put16(bytes, last_row + 2046, 1002);
        put16(bytes, at.ft_bias, 1003);
        put16(bytes, at.out_weights - 2, 1004);
        put16(bytes, at.out_weights, 11);
        put16(bytes, at.out_bias - 2, 12);
        put16(bytes, at.out_bias, 2001);
        // With one output bucket this is the same address as the line above, so 2002 replaces
        // 2001. The order of these two writes is what the expectation for output_bias(0) relies
        // on.
        put16(bytes, at.head_weights - 2, 2002);
        if (s.head) {
            put16(bytes, at.head_weights, 21);
            // The three head markers sit at the first value of row 0, the first of row 1 and the
            // last of row 2, so a wrong row stride or a swapped row shows.
            put16(bytes, at.head_weights + 4096, 22);
            put16(bytes, at.head_weights + 8192 + 4094, 23);
            put16(bytes, at.head_bias, 31);  // stored loss first
            put16(bytes, at.head_bias + 2, 32);
            put16(bytes, at.head_bias + 4, 33);
        }
        const auto padded = load(bytes);
        // Cuts off the padding and loads the same content again at the exact size.
        bytes.resize(s.exact);
        const auto exact = load(bytes);
        EXPECT_TRUE(weights_equal(*padded, *exact));

        const Network& n = *exact;
        const int last_bucket = int(s.output_buckets) - 1;
        EXPECT_EQ(n.row(0)[0], 1001);
        EXPECT_EQ(n.row(int(n.row_count()) - 1)[1023], 1002);
        EXPECT_EQ(n.feature_bias()[0], 1003);
        EXPECT_EQ(n.feature_bias()[1023], 1004);
        EXPECT_EQ(n.output_weights(0)[0], 11);
        EXPECT_EQ(n.output_weights(last_bucket)[2047], 12);
        EXPECT_EQ(n.output_bias(0), s.output_buckets == 1 ? 2002 : 2001);  // one slot when O = 1
        EXPECT_EQ(n.output_bias(last_bucket), 2002);
        // Slots beyond the network's own bucket count must read as zero, not as values from the
        // next section or the padding. With eight buckets there are none left and the loop is
        // empty.
        for (int b = int(s.output_buckets); b < 8; ++b) {
            EXPECT_EQ(n.output_bias(b), 0);
            EXPECT_TRUE(std::all_of(n.output_weights(b), n.output_weights(b) + 2048,
                                    [](int16_t w) { return w == 0; }));
        }
        if (s.head) {
            // Weight rows are stored as win, draw, loss, while the biases are stored as loss,
            // draw, win. The accessors use win, draw, loss for both, so the loader has to reverse
            // the biases and must not reverse the rows.
            EXPECT_EQ(n.head_weights(0)[0], 21);     // win
            EXPECT_EQ(n.head_weights(1)[0], 22);     // draw
            EXPECT_EQ(n.head_weights(2)[2047], 23);  // loss
            EXPECT_EQ(n.head_bias(0), 33);           // win: stored last
            EXPECT_EQ(n.head_bias(1), 32);
            EXPECT_EQ(n.head_bias(2), 31);  // loss: stored first
        }
    }
}

struct RangeCase {
    bool head;     // the value goes into the head rather than an output bucket
    size_t index;  // 16-bit value index within that section
    int value;
    bool ok;
};

// Probes the limits at the first and last value of each section: 16383 = 8 x 2048 - 1 ends the
// output weights and 6143 = 3 x 2048 - 1 ends the head weights. Index 9000 lies in the middle, in
// output bucket 4, so a check that looked only at the ends would be caught.
TEST(Nnue, OutputAndHeadWeightsMustFitInt8Range) {
    constexpr RangeCase CASES[] = {
        {false, 0, 127, true},       {false, 0, -127, true},    {false, 16383, 127, true},
        {false, 0, 128, false},      {false, 0, -128, false},   {false, 16383, -128, false},
        {false, 9000, 32767, false}, {true, 0, -127, true},     {true, 6143, 127, true},
        {true, 0, 200, false},       {true, 6143, -128, false},
    };
    // Eight king buckets, eight output buckets and a head: the section indices in the cases reach
    // the end of both weight sections only with this shape.
    const Shape& s = SHAPES[11];
    const Layout at(s);
    std::vector<uint8_t> bytes = random_net(s, 5, true);
    const auto before = load(bytes);
    NnueEval eval(before);
    const Position pos = fen("r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4");
    eval.reset(pos);
    // Taken before any refused load, as the reference for the last check of the test.
    const int32_t score = eval.evaluate(pos);
    for (const RangeCase& c : CASES) {
        SCOPED_TRACE(testing::Message() << c.head << " " << c.index << " " << c.value);
        // Each case edits a fresh copy, so an out-of-range value from one case cannot cause the
        // refusal expected of another.
        std::vector<uint8_t> edited = bytes;
        put16(edited, (c.head ? at.head_weights : at.out_weights) + 2 * c.index, c.value);
        Result<Network> net = Network::from_bytes(edited);
        ASSERT_EQ(net.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(net.error().message, RANGE_ERROR);
        }
    }
    // A refused load leaves what was loaded before, and evaluators using it, as they were.
    EXPECT_TRUE(weights_equal(*before, *load(bytes)));
    EXPECT_EQ(eval.evaluate(pos), score);
}

TEST(Nnue, FileLoaderReportsReadAndParseErrors) {
    const std::string dir = testing::TempDir();
    auto missing = load_network_file(dir + "/no-such-velmar.nnue");
    ASSERT_FALSE(missing.ok());
    // Only the system's part of the message is looked for, so the text around it may change
    // without failing the test.
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos)
        << missing.error().message;

    const std::vector<uint8_t> good = random_net(SHAPES[0], 9);
    // The full file must load, and the same file one byte short must be refused with the size
    // message for the shortened length.
    for (size_t n : {good.size(), good.size() - 1}) {
        // The process id keeps apart the runs of this test at every build level, which CTest
        // may start side by side.
        const std::string path = dir + "/velmar-test-" + std::to_string(::getpid()) + "-"
                                 + std::to_string(n) + ".nnue";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(good.data(), 1, n, f), n);
        std::fclose(f);
        auto net = load_network_file(path);
        // Removed before the assertions on the result, because a failing ASSERT returns from the
        // test at once and would leave the file behind.
        std::remove(path.c_str());
        if (n == good.size()) {
            ASSERT_TRUE(net.ok()) << net.error().message;
            EXPECT_TRUE(weights_equal(*net.value(), *load(good)));
        } else {
            ASSERT_FALSE(net.ok());
            EXPECT_EQ(net.error().message, size_error(n));
        }
    }
}

// Only a regular file of an accepted size is read: the rest is refused from the file's type and
// length alone, without waiting on a FIFO or allocating for a terabyte.
TEST(Nnue, FileLoaderRefusesOtherFilesBeforeReading) {
    // Holds the files, FIFO and directory that the cases below are built from, so it must outlive
    // the loop that opens them.
    test::ScratchDir dir("nnue");
    const uint64_t terabyte = uint64_t(1) << 40;
    struct Case {
        std::string label, path, message;
    };
    // The two regular files fail on length and get the size message; the other three fail on their
    // type, whatever length the system reports for them. The second is 12,630,081 bytes, one more
    // than the largest accepted size.
    const Case cases[] = {
        {"sparse terabyte", dir.file("huge.nnue", {1, 2, 3}, terabyte), size_error(terabyte)},
        {"one byte over the largest", dir.file("over.nnue", {}, SHAPES[11].padded + 1),
         size_error(SHAPES[11].padded + 1)},
        {"FIFO", dir.fifo("fifo.nnue"), "not a regular file"},
        {"directory", dir.directory("dir.nnue"), "not a regular file"},
        {"device", test::DEVICE, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto net = load_network_file(c.path);
        ASSERT_FALSE(net.ok());
        EXPECT_EQ(net.error().message, c.message);
    }
}

// Weights that cannot be allocated make a refusal, not the end of the process. The child's
// address space cannot grow by the 12.6 MB of the largest network.
TEST(Nnue, AllocationFailureIsAMessage) {
    if (!test::CAN_LIMIT_MEMORY) GTEST_SKIP() << "address space limits clash with the sanitizers";
    if (test::under_wine()) GTEST_SKIP() << "Wine does not enforce a job's memory limit";
    // In this style gtest starts the test program afresh for the child and runs this test again up
    // to the EXPECT_EXIT statement, instead of relying on a bare fork of a process that may have
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The input is allocated before the limit is set, so within the child only the loader's own
    // allocation can fail.
    const std::vector<uint8_t> zeros(SHAPES[11].padded);
    const std::string message =
        "not enough memory for a network of " + std::to_string(zeros.size()) + " bytes";
    // The child reports by exit code: 0 for the expected refusal, 1 for a successful load or
    // another message, 2 when the limit could not be set. The limit leaves 4 MiB, well under what
    // the network needs. It applies to the child only, so the parent can still load the same bytes
    // afterwards.
    EXPECT_EXIT(
        {
            if (!test::limit_address_space(4 << 20)) std::exit(2);
            Result<Network> net = Network::from_bytes(zeros);
            std::exit(!net.ok() && net.error().message == message ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(Network::from_bytes(zeros).ok());
}

// A king square as seen on the real board, with the keys expected for eight and for four king
// buckets.
struct KeyCase {
    Color side;
    std::string_view square;
    uint8_t key8, key4;
};

TEST(Nnue, KingKeysFollowBucketTableAndMirror) {
    // key = 2 x bucket + mirror (files e-h), squares seen from the king's own side.
    constexpr KeyCase CASES[] = {
        {WHITE, "a1", 0, 0},  {WHITE, "b1", 0, 0},  {WHITE, "c1", 2, 2},  {WHITE, "d1", 4, 2},
        {WHITE, "e1", 5, 3},  {WHITE, "g1", 1, 1},  {WHITE, "h2", 7, 5},  {WHITE, "c2", 8, 4},
        {WHITE, "f2", 9, 5},  {WHITE, "a3", 10, 6}, {WHITE, "d4", 12, 6}, {WHITE, "e4", 13, 7},
        {WHITE, "a5", 14, 6}, {WHITE, "h8", 15, 7}, {BLACK, "e8", 5, 3},  {BLACK, "b8", 0, 0},
        {BLACK, "c7", 8, 4},  {BLACK, "h6", 11, 7}, {BLACK, "d1", 14, 6}, {BLACK, "e5", 13, 7},
    };
    // Two cases traced: white g1 folds onto b1, bucket 0, and the mirror bit makes the key 1.
    // Black c7 is c2 from Black's side, bucket 4 of eight and bucket 2 of four, on the unmirrored
    // half, so the keys are 8 and 4.
    for (const KeyCase& c : CASES) {
        SCOPED_TRACE(c.square);
        const Square sq = make_square(c.square[0] - 'a', c.square[1] - '1');
        EXPECT_EQ(king_key(8, c.side, sq), c.key8);
        EXPECT_EQ(king_key(4, c.side, sq), c.key4);
        // A single king bucket also means no mirroring, so the key stays 0 even for kings on files
        // e to h.
        EXPECT_EQ(king_key(1, c.side, sq), 0);
    }
}

// An accumulator computed the slow way from the feature definition, as an oracle for
// refresh_scalar (which the vector paths are then held to).
Acc accumulator_by_definition(const Network& net, const Position& pos, Color p) {
    Acc acc;
    const int kb = int(net.king_buckets());
    int king = pos.king_square(p);
    // XOR with 56 flips the rank and keeps the file, which turns Black's view into White's: e8
    // (60) becomes e1 (4).
    if (p == BLACK) king ^= 56;
    const bool mirror = kb > 1 && file_of(king) >= 4;
    // Files e to h fold onto d to a, so the bucket tables below need only four files. A king on e1
    // gives kf = 3, kr = 0 and so bucket 2 of eight; with the mirror bit that is key 5, as in the
    // key test.
    const int kf = mirror ? 7 - file_of(king) : file_of(king), kr = rank_of(king);
    int bucket = 0;
    if (kb == 8)
        bucket = kr == 0   ? (kf < 2    ? 0
                              : kf == 2 ? 1
                                        : 2)
                 : kr == 1 ? (kf < 2 ? 3 : 4)
                 : kr < 4  ? (kf < 2 ? 5 : 6)
                           : 7;
    if (kb == 4) bucket = kr == 0 ? (kf < 2 ? 0 : 1) : kr == 1 ? 2 : 3;
    for (int i = 0; i < 1024; ++i) {
        // Summed in 32 bits, which cannot overflow here: one bias and at most 64 weights of 16
        // bits each. The wrap to 16 bits happens once, at the end, and gives the same value as
        // wrapping after every addition.
        int32_t v = net.feature_bias()[i];
        for (int sq = 0; sq < 64; ++sq) {
            const Piece pc = pos.piece_on(sq);
            if (pc == EMPTY) continue;
            // Piece squares get the same flip and mirror as the king, so the whole board turns
            // together. The two XORs touch different bits and could be applied in either order.
            int o = p == BLACK ? sq ^ 56 : sq;
            if (mirror) o ^= 7;
            // Within a bucket the rows go by side (own pieces first, 384 = 6 x 64 apart), then
            // piece type, then square. The largest index with eight buckets is 7 x 768 + 384 + 5 x
            // 64 + 63 = 6143, the last row.
            const int row = bucket * 768 + (color_of(pc) == p ? 0 : 384) + type_of(pc) * 64 + o;
            v += net.row(row)[i];
        }
        acc.v[i] = int16_t(v);  // modulo 2^16, like the engine's sums
    }
    return acc;
}

TEST(Nnue, RefreshMatchesFeatureDefinition) {
    const char* fens[] = {
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "6k1/8/8/8/3K4/8/8/8 b - - 0 1",
        "2K2r2/4P3/8/8/8/8/8/3k4 w - - 0 1",
        "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
    };
    // One shape for each king bucket count, 1, 4 and 8, since the output side plays no part in the
    // accumulators.
    for (const Shape& s : {SHAPES[0], SHAPES[4], SHAPES[11]}) {
        const auto net = load(random_net(s, s.king_buckets));
        for (const char* f : fens) {
            SCOPED_TRACE(f);
            const Position pos = fen(f);
            const AccPair accs = refresh_scalar(*net, pos);
            for (Color c : {WHITE, BLACK})
                EXPECT_TRUE(accs.acc[c] == accumulator_by_definition(*net, pos, c));
        }
    }
}

// Random walks through the move tree: down by random moves (biased to king moves and noisy
// moves so that castling, en passant, promotions and bucket changes come often), sometimes
// a null move, and back up by unmake/pop. At random moments: the lazily updated accumulators
// equal a scalar refresh, the vector score equals the scalar score, and a push/pop pair
// leaves the score unchanged.
struct WalkStats {
    // Counts what the walks came across, added up over several walks so that a test can demand
    // enough of each kind. King keys are counted by the eight-bucket table whatever network is
    // loaded, and each mirror flip is also a key change.
    int evaluations = 0, castles = 0, en_passants = 0, promotions = 0, king_key_changes = 0,
        mirror_flips = 0, nulls = 0;
};

// The ASSERTs in here leave only this function, so a caller that wants to stop on a failure has to
// check HasFatalFailure itself. The seed fixes the whole walk for a given network.
void walk_and_check(const std::shared_ptr<const Network>& net, uint64_t seed, int steps,
                    WalkStats& stats, bool chess960 = false) {
    Rng rng{seed};
    NnueEval eval(net);
    const auto& fens = chess960 ? test::chess960_fens() : test::varied_fens();
    Position pos = fen(fens[rng.below(fens.size())], chess960);
    eval.reset(pos);
    std::vector<Move> path;  // NO_MOVE marks a null move
    for (int step = 0; step < steps && !testing::Test::HasFatalFailure(); ++step) {
        MoveList moves;
        generate_all(pos, moves);
        // Goes up when there is no legal move, when more than 100 moves are on the path, or one
        // time in three. With an empty path it never goes up, and a start position without moves
        // ends the walk.
        const bool go_up =
            !path.empty() && (moves.empty() || path.size() > 100 || rng.below(3) == 0);
        if (go_up) {
            const Move m = path.back();
            path.pop_back();
            // A null move changes no piece, so it is neither pushed to nor popped from the
            // evaluator. Popping here would take the evaluator one real move too far back.
            if (m.is_null()) {
                pos.unmake_null();
            } else {
                pos.unmake_move(m);
                eval.pop_move();
            }
        } else if (moves.empty()) {
            // A null move is tried only when not in check, since passing would otherwise leave the
            // king to be captured.
            return;
        } else if (!pos.in_check() && rng.below(12) == 0) {
            pos.make_null();
            path.push_back(NO_MOVE);
            ++stats.nulls;
        } else {
            MoveList kings, noisy, rare;
            for (Move m : moves) {
                if (m.from() == pos.king_square(pos.side_to_move())) kings.push(m);
                if (m.is_noisy()) noisy.push(m);
                if (m.is_castling() || m.is_en_passant()) rare.push(m);
            }
            // When castling or en passant is possible, one of them is chosen half the time.
            // Otherwise a quarter of the picks go to king moves, a quarter to noisy moves and the
            // rest to any move; an empty list falls back to all moves.
            const uint64_t pick = rng.below(4);
            const MoveList& from = !rare.empty() && rng.below(2) == 0 ? rare
                                   : pick == 0 && !kings.empty()      ? kings
                                   : pick == 1 && !noisy.empty()      ? noisy
                                                                      : moves;
            const Move m = from[int(rng.below(uint64_t(from.size())))];
            // Saved because the side to move changes with make_move, and the key afterwards must
            // be that of the same king.
            const Color us = pos.side_to_move();
            const uint8_t key_before = king_key(8, us, pos.king_square(us));
            stats.castles += m.is_castling();
            stats.en_passants += m.is_en_passant();
            stats.promotions += m.is_promotion();
            // Must come before make_move: the evaluator is given the position as it stands before
            // the move.
            eval.push_move(pos, m);
            pos.make_move(m);
            path.push_back(m);
            const uint8_t key_after = king_key(8, us, pos.king_square(us));
            stats.king_key_changes += key_after != key_before;
            // Bit 0 of the key is the mirror flag, so this counts kings crossing between files a
            // to d and e to h, where all of that side's features change squares.
            stats.mirror_flips += (key_after & 1) != (key_before & 1);
        }
        if (rng.below(3) != 0) continue;  // leave some plies unevaluated: longer replays

        ++stats.evaluations;
        // Evaluation comes before the accumulators are read, since it is what brings the lazily
        // kept ones up to the current position.
        const int32_t score = eval.evaluate(pos);
        const AccPair expected = refresh_scalar(*net, pos);
        ASSERT_TRUE(eval.accumulator(WHITE) == expected.acc[WHITE]) << pos.to_fen();
        ASSERT_TRUE(eval.accumulator(BLACK) == expected.acc[BLACK]) << pos.to_fen();
        ASSERT_EQ(score, evaluate_scalar(*net, pos)) << pos.to_fen();
        if (rng.below(4) == 0) {  // a child evaluated and taken back leaves the score alone
            MoveList now;
            generate_all(pos, now);
            if (!now.empty()) {
                const Move m = now[int(rng.below(uint64_t(now.size())))];
                eval.push_move(pos, m);
                pos.make_move(m);
                // The score is dropped; the call is there to make the evaluator work out the
                // child's accumulators, so the check after the pop shows that they did not disturb
                // the parent's.
                eval.evaluate(pos);
                pos.unmake_move(m);
                eval.pop_move();
                ASSERT_EQ(eval.evaluate(pos), score) << pos.to_fen() << " " << m.text();
            }
        }
        if (rng.below(16) == 0) {  // a copy carries on as an independent twin
            NnueEval copy = eval;
            ASSERT_EQ(copy.evaluate(pos), score);
        }
    }
}

TEST(Nnue, LazyUpdatesMatchScalarRefreshForEveryShape) {
    WalkStats stats;
    for (const Shape& s : SHAPES) {
        SCOPED_TRACE(s.exact);
        const auto net = load(random_net(s, 100 + s.exact));
        for (uint64_t seed = 0; seed < 4; ++seed) {
            // Adding the size to the seed gives each shape its own walks. Per shape there are four
            // walks of up to 600 steps and one more for Chess960.
            walk_and_check(net, seed * 7919 + s.exact, 600, stats);
            // Needed because a fatal failure in the helper returns only from the helper; without
            // this line the remaining walks would still run.
            ASSERT_FALSE(testing::Test::HasFatalFailure());
        }
        // Chess960 castling: the king may land on its rook's square or not move at all.
        walk_and_check(net, 31 + s.exact, 600, stats, true);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
    }

    // The walks did reach the rules that matter.
    EXPECT_GT(stats.evaluations, 5000);
    // The minimums keep the test from passing on walks that never met a special move. At most
    // 36,000 steps are taken and about a third are evaluated, so 5000 leaves ample room for walks
    // that end early.
    EXPECT_GT(stats.castles, 10);
    EXPECT_GT(stats.en_passants, 5);
    EXPECT_GT(stats.promotions, 20);
    EXPECT_GT(stats.king_key_changes, 200);
    EXPECT_GT(stats.mirror_flips, 50);
    EXPECT_GT(stats.nulls, 50);
}

TEST(Nnue, VectorOutputSumMatchesScalar) {
    Rng rng{77};
    // 1024 weights for the side to move followed by 1024 for the other side.
    std::vector<int16_t> weights(2048);
    Acc us, them;
    for (int round = 0; round < 500; ++round) {
        // Full int16 range half the time (clipping at both ends, wrapping 32-bit sums).
        const int lo = round % 2 ? -32768 : -40, hi = round % 2 ? 32767 : 300;
        for (int i = 0; i < 1024; ++i) {
            us.v[i] = int16_t(uniform(rng, lo, hi));
            them.v[i] = int16_t(uniform(rng, lo, hi));
        }
        // Kept to the range the loader enforces, as the vector code need only be right for weights
        // that can be loaded.
        for (int16_t& w : weights) w = int16_t(uniform(rng, -127, 127));
        ASSERT_EQ(output_sum(us, them, weights.data()),
                  output_sum_scalar(us, them, weights.data()));
    }
}

// Output bucket b of an 8-bucket network behaves as a 1-bucket network made of bucket b alone.
TEST(Nnue, OutputBucketFollowsPieceCount) {
    const Shape& eight = SHAPES[2];  // 1 king bucket, 8 output buckets, no head
    const Shape& one = SHAPES[0];
    const std::vector<uint8_t> bytes8 = random_net(eight, 31);
    const auto net8 = load(bytes8);
    std::vector<std::shared_ptr<const Network>> singles;
    const Layout at8(eight), at1(one);
    for (int b = 0; b < 8; ++b) {
        // Splices a one-bucket file: the whole feature part, then the 4096 weight bytes and the 2
        // bias bytes of bucket b. The result is 1,579,010 bytes long, which the loader takes for
        // shape 0. For b = 3 the weights come from bytes 12,288 to 16,383 of the output section.
        std::vector<uint8_t> bytes1(bytes8.begin(), bytes8.begin() + long(at8.out_weights));
        bytes1.insert(bytes1.end(), bytes8.begin() + long(at8.out_weights + b * 4096),
                      bytes8.begin() + long(at8.out_weights + (b + 1) * 4096));
        bytes1.insert(bytes1.end(), bytes8.begin() + long(at8.out_bias + 2 * b),
                      bytes8.begin() + long(at8.out_bias + 2 * b + 2));
        singles.push_back(load(bytes1));
    }
    // (pieces on the board, bucket): two to five pieces share bucket 0, 30 and more bucket 7.
    constexpr int BUCKET_OF[33] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                   3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7};
    Rng rng{3};
    int seen[8] = {};
    NnueEval e8(net8);
    std::vector<NnueEval> e1;
    for (const auto& single : singles) e1.emplace_back(single);
    for (int game = 0; game < 30; ++game)
        test::random_game(Position::startpos(), rng, 200, [&](const Position& pos) {
            const int n = popcount(pos.pieces());
            // The table is indexed by the piece count, 0 to 32: 5 pieces give bucket 0, 6 give 1,
            // 29 give 6 and 32 give 7. It is written out so as not to repeat the engine's formula.
            const int b = BUCKET_OF[n];
            ++seen[b];
            EXPECT_EQ(output_bucket(8, pos), b);
            EXPECT_EQ(output_bucket(1, pos), 0);
            // Both evaluators are reset because no moves are pushed between positions. Of the
            // eight single-bucket evaluators, only the one for the current bucket is used.
            e8.reset(pos);
            e1[b].reset(pos);
            ASSERT_EQ(e8.evaluate(pos), e1[b].evaluate(pos)) << pos.to_fen();
        });
    // Buckets 0 and 1 are not demanded, since random games may end with more than nine pieces on
    // the board.
    for (int b = 2; b < 8; ++b) EXPECT_GT(seen[b], 0) << b;
}

struct ScoreCase {
    int bias;
    int32_t score;
};

// Zero output weights leave bias x 400 / 16320, truncated toward zero.
TEST(Nnue, ScoreOfBiasAloneTruncatesTowardZero) {
    // 40 x 400 / 16320 is just under 1 and gives 0, while 41 gives 1. The negative cases tell
    // truncation from flooring: -1000 gives -24.5, which must become -24, not -25.
    constexpr ScoreCase CASES[] = {{0, 0},       {40, 0},      {41, 1},      {-41, -1},
                                   {-1000, -24}, {16320, 400}, {32767, 803}, {-32768, -803}};
    const Shape& s = SHAPES[0];
    const Layout at(s);
    const Position pos = Position::startpos();
    for (const ScoreCase& c : CASES) {
        std::vector<uint8_t> bytes = random_net(s, 1);
        // The feature part stays random, so the hidden values vary, but with zero output weights
        // they cannot reach the score.
        for (size_t o = at.out_weights; o < at.out_bias; ++o) bytes[o] = 0;
        put16(bytes, at.out_bias, c.bias);
        NnueEval eval(load(bytes));
        eval.reset(pos);
        EXPECT_EQ(eval.evaluate(pos), c.score) << c.bias;
    }
}

// All hidden values at 255 and weights 11: sum = 65025 x 11 x 2048 = 1,464,883,200, s = 5,744,640,
// and s x 400 no longer fits in 32 bits; the result must still be exact.
TEST(Nnue, LargeSumsScaleWithoutOverflow) {
    const Shape& s = SHAPES[0];
    const Layout at(s);
    std::vector<uint8_t> bytes(s.exact, 0);
    // The feature weights stay zero, so each hidden value equals its bias of 255 whatever the
    // position.
    for (size_t o = at.ft_bias; o < at.out_weights; o += 2) put16(bytes, o, 255);
    for (size_t o = at.out_weights; o < at.out_bias; o += 2) put16(bytes, o, 11);
    const auto net = load(bytes);
    const Position pos = Position::startpos();
    NnueEval eval(net);
    eval.reset(pos);
    // 5,744,640 x 400 = 2,297,856,000, above the signed 32-bit limit of 2,147,483,647; divided by
    // 16320 it is exactly 140,800.
    EXPECT_EQ(eval.evaluate(pos), 140'800);
    EXPECT_EQ(evaluate_scalar(*net, pos), 140'800);
}

TEST(Nnue, WdlComesFromTheHeadOnly) {
    const Position pos = fen("r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4");
    for (const Shape& s : SHAPES) {
        NnueEval eval(load(random_net(s, 17)));
        eval.reset(pos);
        const auto wdl = eval.wdl(pos);
        ASSERT_EQ(wdl.has_value(), s.head);
        if (wdl) {
            EXPECT_NEAR(wdl->win + wdl->draw + wdl->loss, 1.0f, 1e-6f);
        }
    }
    // Zero head weights; stored biases (loss 0, draw 0, win 16320 ln 2) give x = (ln 2, 0, 0),
    // so the softmax is exactly (1/2, 1/4, 1/4).
    const Shape& s = SHAPES[1];
    const Layout at(s);
    std::vector<uint8_t> bytes = random_net(s, 4);
    // Clears the head biases along with the weights, so loss and draw are already 0 and only the
    // win bias has to be written.
    std::fill(bytes.begin() + long(at.head_weights), bytes.end(), 0);
    // Offset 4 is the third stored bias, win. The value rounds to 11312, so e^x is very nearly 2
    // and the shares are 2/4, 1/4 and 1/4; the tolerances below allow for that rounding.
    put16(bytes, at.head_bias + 4, int(std::lround(16320 * std::log(2.0))));
    NnueEval eval(load(bytes));
    const auto wdl = eval.wdl(pos);
    ASSERT_TRUE(wdl.has_value());
    EXPECT_NEAR(wdl->win, 0.5f, 1e-4f);
    EXPECT_NEAR(wdl->draw, 0.25f, 1e-4f);
    EXPECT_NEAR(wdl->loss, 0.25f, 1e-4f);
}

// Random bytes of every accepted length: the loader answers (almost always with the range
// message); with the output section forced into range, evaluation stays exact and finite.
TEST(Nnue, RandomBytesNeverBreakLoaderOrEvaluator) {
    Rng rng{2024};
    WalkStats stats;
    for (const Shape& s : SHAPES)
        for (size_t n : {s.exact, s.padded}) {
            SCOPED_TRACE(n);
            std::vector<uint8_t> bytes(n);
            for (size_t i = 0; i + 8 <= n; i += 8) {
                const uint64_t r = rng.next();
                std::memcpy(&bytes[i], &r, 8);
            }
            // Fills the bytes left over after the last whole group of eight: two of them for a
            // length of 1,579,010.
            for (size_t i = n / 8 * 8; i < n; ++i) bytes[i] = uint8_t(rng.next());
            Result<Network> raw = Network::from_bytes(bytes);
            // Acceptance is not ruled out, as random weights could in principle all be in range,
            // so only the text of a refusal is checked.
            if (!raw.ok()) {
                EXPECT_EQ(raw.error().message, RANGE_ERROR);
            }

            const Layout at(s);
            // Walks from the output weights to the end of the head but rewrites only the two
            // weight sections; the biases keep their random values. Each weight becomes its own
            // low byte read as signed, so 0xFE gives -2, and 0x80, which would be -128, is
            // replaced by 127.
            for (size_t o = at.out_weights; o < at.end; o += 2)
                if (o < at.out_bias || (o >= at.head_weights && o < at.head_bias))
                    put16(bytes, o, int8_t(bytes[o]) == -128 ? 127 : int8_t(bytes[o]));
            const auto net = load(bytes);
            walk_and_check(net, n, 40, stats);
            NnueEval eval(net);
            const Position pos = Position::startpos();
            eval.reset(pos);
            if (const auto wdl = eval.wdl(pos)) {
                EXPECT_TRUE(std::isfinite(wdl->win) && std::isfinite(wdl->draw)
                            && std::isfinite(wdl->loss));
            }
        }
}

TEST(Nnue, BuiltInNetworkIsSharedAndPlaysMaterial) {
    EXPECT_EQ(DEFAULT_NET.image().size(), DefaultNet::SIZE);
    const auto net = DEFAULT_NET.get();
    // Compares pointers, not contents: repeated calls must hand out the same network object.
    EXPECT_EQ(net, DEFAULT_NET.get());
    EXPECT_EQ(net->king_buckets(), 8u);
    EXPECT_EQ(net->output_buckets(), 8u);
    EXPECT_TRUE(net->has_head());
    NnueEval eval(net);
    // Start position close to level (a trained network gives the side to move a little); a queen
    // up is well ahead for either side to move.
    const Position start = Position::startpos();
    eval.reset(start);
    EXPECT_LT(std::abs(eval.evaluate(start)), 50);
    const Position up = fen("rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    // The evaluator jumps to an unrelated board without any pushed moves, so it has to be reset
    // for each position.
    eval.reset(up);
    EXPECT_GT(eval.evaluate(up), 700);
    // The same board with the other side to move. Scores are from the mover's point of view, so
    // the sign must turn.
    const Position down = fen("rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1");
    eval.reset(down);
    EXPECT_LT(eval.evaluate(down), -700);
    const auto wdl = eval.wdl(down);
    ASSERT_TRUE(wdl.has_value());
    EXPECT_GT(wdl->loss, 0.8f);  // black to move, a queen down
}

}  // namespace
}  // namespace velmar
