/*
 * Fills the lookup tables for sliding pieces and for lines between squares, then answers attack
 * queries from them. init_attacks() walks rays for every square and every set of blockers on its
 * mask, stores the results in SLIDER_TABLE, and derives LINE and BETWEEN from the same ray walk.
 * Filling and lookup both find their slot through table_index, so an entry is read back exactly
 * where it was written. Until init_attacks() has run, masks, offsets and entries are all zero and
 * rook or bishop lookups return an empty set.
 */
#include "attacks.h"

#if VELMAR_PEXT
#include <immintrin.h>
#endif

namespace velmar {

namespace attacks {
std::array<Magic, 64> ROOK_MAGIC{};
std::array<Magic, 64> BISHOP_MAGIC{};
// Rook entries come first and bishop entries start at ROOK_TABLE_SIZE. Each square owns one
// contiguous block of 2^popcount(mask) entries that begins at its Magic::offset.
std::array<Bitboard, ROOK_TABLE_SIZE + BISHOP_TABLE_SIZE> SLIDER_TABLE{};
// The whole line from edge to edge through two squares, both included; 0 when they are equal or
// share no rank, file or diagonal.
std::array<std::array<Bitboard, 64>, 64> LINE{};
// The squares strictly between two aligned squares; 0 for neighbours and for unaligned pairs.
std::array<std::array<Bitboard, 64>, 64> BETWEEN{};
}  // namespace attacks

using attacks::BETWEEN;
using attacks::LINE;
using attacks::SLIDER_TABLE;
using attacks::ROOK_MAGIC;
using attacks::BISHOP_MAGIC;

namespace {

// Steps are {file, rank} pairs.
constexpr int ROOK_DIRS[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr int BISHOP_DIRS[4][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

// Mask: the rays from the square without the square itself and without each ray's last square.
Bitboard slider_mask(int sq, bool rook) {
    // A piece on a ray's last square cannot change the attack set, because the ray ends there
    // anyway, so leaving it out halves the table for each ray. A rook on a1 gets a2-a7 and b1-g1:
    // 12 squares, 4096 entries.
    Bitboard mask = 0;
    for (const auto& d : rook ? ROOK_DIRS : BISHOP_DIRS) {
        int f = file_of(sq) + d[0], r = rank_of(sq) + d[1];
        // Tests the square after the current one, so the walk ends before the rim square is added.
        // A first step that is already off the board fails the test too.
        while (f + d[0] >= 0 && f + d[0] < 8 && r + d[1] >= 0 && r + d[1] < 8) {
            mask |= bb(r * 8 + f);
            f += d[0];
            r += d[1];
        }
    }
    return mask;
}

// Inverse of bit extraction: spreads the low bits of `index` over the mask's squares.
Bitboard deposit(uint64_t index, Bitboard mask) {
    // With the mask b1, c1, d1, index 5 (binary 101) gives b1 and d1. Counting the index from 0 to
    // 2^n - 1 therefore yields each subset of an n-square mask once.
    Bitboard result = 0;
    for (int i = 0; mask; ++i) {
        Square s = pop_lsb(mask);
        if (index & (uint64_t(1) << i)) result |= bb(s);
    }
    return result;
}

// Without PEXT the occupancy bits are gathered by a multiplication: the magic factors below
// send every subset of a square's mask to a table index (the top bits of the product) where it
// shares a slot only with subsets that have the same attack set, so the tables keep the PEXT
// layout and size. Found by random search over sparse 64-bit numbers (the AND of three
// xorshift draws), checked against every subset; a wrong factor fails the attack-table test.
// On processors whose PEXT is microcode this is much the faster lookup, and a table walk per
// bit, as before, cost more than either.
constexpr uint64_t ROOK_FACTORS[64] = {
    0x14800020834004d0ull, 0x0440004020001002ull, 0x0200204010088200ull, 0x0100100004200900ull,
    0x0100050010020800ull, 0x190001002400c80eull, 0x0400041005980221ull, 0x8200110400204082ull,
    0x0001002100408006ull, 0xc400404000201000ull, 0x0802802000809000ull, 0x0000808008001000ull,
    0x0040800800040080ull, 0x0012001002004824ull, 0x4014005142501804ull, 0x5012002210408104ull,
    0x0440808000400024ull, 0x885081002100400cull, 0x890e020010804020ull, 0x8022020010200a40ull,
    0x2000828008010400ull, 0x4080808002000401ull, 0x0000040010810208ull, 0x0284460000408904ull,
    0x0040400080008028ull, 0x9080400280200480ull, 0x0012004200201080ull, 0x41420a0200102041ull,
    0x0040080080040080ull, 0x0402020080800400ull, 0x0000100400812208ull, 0x0201802080005100ull,
    0x0800804000800022ull, 0x0800201000400042ull, 0x2040802202001040ull, 0x1020100021000900ull,
    0x8810800800800402ull, 0x0001810200800400ull, 0x1050081084004201ull, 0x0000046506000084ull,
    0x000040008020800aull, 0x0120004010034020ull, 0x0001004020010011ull, 0x8316000892420020ull,
    0x4004000408008080ull, 0x2212000408020010ull, 0x0000228110040048ull, 0x2014004400820021ull,
    0x0204448008210100ull, 0x2040100060080060ull, 0x0804110020004100ull, 0xa000900080080480ull,
    0x20008108000c0180ull, 0x2004800201040080ull, 0x10a8302208010400ull, 0x1880228402510200ull,
    0x0405024214a08001ull, 0x8001008010400021ull, 0x0080ac4100502001ull, 0x0040041000200901ull,
    0x10420028900c2032ull, 0x1021000804000201ull, 0x221818021010811cull, 0x008d001081284203ull};
constexpr uint64_t BISHOP_FACTORS[64] = {
    0x0002083014088028ull, 0x1002044800810040ull, 0x2004010222008000ull, 0x04020a02088000b0ull,
    0x0002021100000301ull, 0x0a02080208001200ull, 0x000200a404414000ull, 0x0000808409200268ull,
    0x0089085004085048ull, 0x8000100408088826ull, 0x0008088204420038ull, 0x1010110414800000ull,
    0x6202040420242008ull, 0x800c0190300880a0ull, 0x00c20a2b10080480ull, 0x0000004100901001ull,
    0x04288230a0180080ull, 0x2010002002220860ull, 0x2801000800440280ull, 0x4014012811401002ull,
    0x0204201202010000ull, 0x020a010241102100ull, 0x0800a04108080230ull, 0x0401000080880140ull,
    0x8308400004112201ull, 0x03900940b6060414ull, 0x0002020449140400ull, 0x1001080004020420ull,
    0x1001001041004008ull, 0x0005020011081100ull, 0x0084044a0c211c02ull, 0x00820080160080a0ull,
    0x0028a01002080260ull, 0x1082124201103000ull, 0x4000a02800140800ull, 0x0020600802030105ull,
    0xa0100c4040100500ull, 0x0220010841420802ull, 0x00020200428c0402ull, 0x5002240103022080ull,
    0x0200820842102051ull, 0x0901080202045000ull, 0x0206010041080800ull, 0x0023842018002100ull,
    0xc000401009010a22ull, 0x0001011010800100ull, 0x100910410e020040ull, 0x1004208202104844ull,
    0x4184024924202188ull, 0x4401009090284004ull, 0x0011020120880400ull, 0x01880000420202a2ull,
    0x0000002004240401ull, 0x2c10200510208010ull, 0x00a8210104031000ull, 0x8120480c80809000ull,
    0x0088440088080300ull, 0x0003448a01300200ull, 0x0000000900809000ull, 0x0060142203048820ull,
    0x0400208391021200ull, 0x01002a0409105100ull, 0x4020042004241080ull, 0x2130010828208260ull};

// Slot of an occupancy within its square's block. Bits outside the mask have no influence in
// either branch, so callers can pass the full board occupancy.
inline uint64_t table_index(const Magic& m, Bitboard occ) {
#if VELMAR_PEXT
    return _pext_u64(occ, m.mask);
#else
    // The product is meant to wrap at 64 bits. With 12 mask squares the shift is 52, which keeps
    // the top 12 bits: an index from 0 to 4095.
    return ((occ & m.mask) * m.magic) >> m.shift;
#endif
}

// Lays out the blocks of one piece kind from `offset` on and returns the first free offset, which
// is where the next kind starts.
uint64_t fill_slider(std::array<Magic, 64>& magics, uint64_t offset, bool rook) {
    for (int sq = 0; sq < 64; ++sq) {
        Magic& m = magics[sq];
        m.mask = slider_mask(sq, rook);
        m.magic = rook ? ROOK_FACTORS[sq] : BISHOP_FACTORS[sq];
        m.offset = offset;
        // Mask, magic and shift must be set before the loop below, since table_index reads them.
        // The smallest mask has 5 squares, so the shift stays below 64.
        m.shift = uint64_t(64 - popcount(m.mask));
        uint64_t entries = uint64_t(1) << popcount(m.mask);
        for (uint64_t i = 0; i < entries; ++i) {
            const Bitboard occ = deposit(i, m.mask);
            // In builds without PEXT several subsets may land in one slot. They have equal attack
            // sets, so the later write stores the same value again.
            SLIDER_TABLE[offset + table_index(m, occ)] = slider_attacks_slow(sq, occ, rook);
        }
        offset += entries;
    }
    return offset;
}

}  // namespace

// Unlike slider_mask, this walk goes right to the rim, since rim squares are attacked even though
// their occupancy does not matter.
Bitboard slider_attacks_slow(int sq, Bitboard occ, bool rook) {
    Bitboard result = 0;
    for (const auto& d : rook ? ROOK_DIRS : BISHOP_DIRS) {
        int f = file_of(sq) + d[0], r = rank_of(sq) + d[1];
        while (f >= 0 && f < 8 && r >= 0 && r < 8) {
            result |= bb(r * 8 + f);
            // Tested after the square is added, so the blocker itself belongs to the set. The
            // break ends this direction only.
            if (occ & bb(r * 8 + f)) break;
            f += d[0];
            r += d[1];
        }
    }
    return result;
}

void init_attacks() {
    uint64_t end = fill_slider(ROOK_MAGIC, 0, true);
    // 4 corners with 4096 entries, 24 other rim squares with 2048 and 36 inner squares with 1024
    // make 102400. Any change to the mask rule breaks this sum.
    if (end != ROOK_TABLE_SIZE) fatal("rook table size");
    end = fill_slider(BISHOP_MAGIC, end, false);
    if (end != ROOK_TABLE_SIZE + BISHOP_TABLE_SIZE) fatal("bishop table size");

    for (int a = 0; a < 64; ++a) {
        for (int b = 0; b < 64; ++b) {
            LINE[a][b] = BETWEEN[a][b] = 0;
            if (a == b) continue;
            // Two different squares are aligned for a rook or for a bishop, never for both, so at
            // most one pass writes the pair.
            for (bool rook : {true, false}) {
                if (slider_attacks_slow(a, 0, rook) & bb(b)) {
                    // On an empty board the two attack sets share only the common line, and
                    // neither contains its own square. For a1 and d1 the overlap is b1, c1 and
                    // e1-h1, so both ends are added back.
                    LINE[a][b] = (slider_attacks_slow(a, 0, rook) & slider_attacks_slow(b, 0, rook))
                                 | bb(a) | bb(b);
                    // Each walk is stopped by the other square. From a1 it reaches b1, c1, d1 and
                    // from d1 it reaches c1, b1, a1; only b1 and c1 are in both.
                    BETWEEN[a][b] =
                        slider_attacks_slow(a, bb(b), rook) & slider_attacks_slow(b, bb(a), rook);
                }
            }
        }
    }
}

// The piece's own square lies outside the mask, so it makes no difference whether `occ` contains
// it.
Bitboard rook_attacks(int sq, Bitboard occ) {
    const Magic& m = ROOK_MAGIC[sq];
    return SLIDER_TABLE[m.offset + table_index(m, occ)];
}

Bitboard bishop_attacks(int sq, Bitboard occ) {
    const Magic& m = BISHOP_MAGIC[sq];
    return SLIDER_TABLE[m.offset + table_index(m, occ)];
}

Bitboard piece_attacks(PieceType type, int sq, Bitboard occ) {
    // Knight and king sets ignore `occ`, as nothing can block a single step; a pawn falls to the
    // default and gets an empty set.
    switch (type) {
    case KNIGHT: return attacks::KNIGHT[sq];
    case BISHOP: return bishop_attacks(sq, occ);
    case ROOK: return rook_attacks(sq, occ);
    case QUEEN: return queen_attacks(sq, occ);
    case KING: return attacks::KING[sq];
    default: return 0;
    }
}

}  // namespace velmar
