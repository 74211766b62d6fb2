/*
 * Exercises the transposition table at three levels: the packing of an entry into one 64-bit word,
 * the table's rules for replacing, missing and aging entries, and the splitting of slots among
 * threads. Most cases build a small table, store under keys aimed at a chosen slot, then read back
 * through probe, or through load and slots() when the raw words matter. Generations run through
 * several cases: a store is stamped with the current one, and only its low five bits are kept, so
 * 32 increments bring an old stamp back into force.
 */
#include "tt.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#endif
#include <vector>

namespace velmar {
namespace {

TranspositionTable make_table(uint64_t mb, size_t threads = 1) {
    auto made = TranspositionTable::try_new(mb, threads);
    if (!made.ok()) ADD_FAILURE() << made.error().message;
    return std::move(made.value());
}

// A 1 MB table has 65536 slots, so the index is the key's top 16 bits: easy to aim at.
uint64_t key_for_index(uint64_t index, uint64_t low) {
    // Index 777 with low 0x1111 gives a key whose top 16 bits are 777. The mask keeps a wide low
    // value from spilling into the index bits. An index of 65536 or more would lose its high bits
    // in the shift, 65536 itself landing on slot 0.
    return index << 48 | (low & 0xFFFF'FFFF'FFFF);
}

bool all_zero(TranspositionTable& table) {
    for (const Slot& s : table.slots())
        if (s.key != 0 || s.data != 0) return false;
    return true;
}

TEST(Tt, PackUnpackRoundTripsEveryField) {
    SplitMix64 rng{1};
    for (int i = 0; i < 100'000; ++i) {
        const Move move(uint16_t(rng.next()));
        const int32_t score = int32_t(rng.next() % 65536) - 32768;
        // A random draw would rarely hit the "no eval" marker, so every seventh round forces it.
        const int32_t eval = i % 7 == 0 ? TT_EVAL_NONE : int32_t(rng.next() % 65536) - 32768;
        // -8 to 247 is the whole range a byte can hold with the offset of 8, so nothing here is
        // clamped.
        const int32_t depth = int32_t(rng.next() % 256) - 8;
        const Bound bound = Bound(rng.next() % 4);
        const bool pv = rng.next() & 1;
        const uint8_t generation = uint8_t(rng.next());
        const TtEntry e = tt::unpack(tt::pack(move, score, eval, depth, bound, pv, generation));
        ASSERT_EQ(e.move, move);
        ASSERT_EQ(e.score, score);
        ASSERT_EQ(e.eval, eval);
        ASSERT_EQ(e.depth, depth);
        ASSERT_EQ(e.bound, bound);
        ASSERT_EQ(e.pv, pv);
        // Five bits are kept: 33 comes back as 1.
        ASSERT_EQ(e.generation, generation & 31);
    }
    // Depth is clamped into the byte, and quiescence depth 0 is stored as 8.
    EXPECT_EQ(tt::unpack(tt::pack(NO_MOVE, 0, 0, -20, Bound::UPPER, false, 0)).depth, -8);
    // 400 + 8 is cut to 255, which reads back as 255 - 8 = 247.
    EXPECT_EQ(tt::unpack(tt::pack(NO_MOVE, 0, 0, 400, Bound::UPPER, false, 0)).depth, 247);
    EXPECT_EQ(tt::depth_byte(tt::pack(NO_MOVE, 0, 0, 0, Bound::UPPER, false, 0)), 8);
    // The documented layout, bit for bit.
    EXPECT_EQ(tt::pack(Move(0x1234), -2, TT_EVAL_NONE, 5, Bound::LOWER, true, 33),
              0x1234ULL | 0xFFFEULL << 16 | 0x8000ULL << 32 | 13ULL << 48 | 2ULL << 56 | 1ULL << 58
                  | 1ULL << 59);
}

TEST(Tt, MateScoresAreStoredRelativeToTheNode) {
    TranspositionTable table = make_table(1);
    const uint64_t key = 0x0123'4567'89AB'CDEFULL;
    // A mate score is stored as seen from the node, 31900 + 10 = 31910, and probe takes off the
    // reader's own ply, 31910 - 4 = 31906. Negative mates move the other way. Without this, a
    // position reached at another ply would report the wrong mate distance.
    table.store(key, NO_MOVE, tt::score_to_tt(31'900, 10), 0, 5, Bound::EXACT, false);
    EXPECT_EQ(tt::unpack(table.load(key).data).score, 31'910);
    EXPECT_EQ(table.probe(key, 4)->score, 31'906);

    table.store(key, NO_MOVE, tt::score_to_tt(-31'900, 10), 0, 5, Bound::EXACT, false);
    EXPECT_EQ(tt::unpack(table.load(key).data).score, -31'910);
    EXPECT_EQ(table.probe(key, 4)->score, -31'906);

    // Ordinary scores, the bound itself included, are not touched.
    for (int32_t s : {-31'742, -100, 0, 31'742}) {
        // If the bound counted as a mate, 31742 would come back as 31749 here.
        EXPECT_EQ(tt::score_to_tt(s, 7), s);
        EXPECT_EQ(tt::score_from_tt(s, 7), s);
    }
}

TEST(Tt, StoreKeepsDeeperResultsOfThisSearchOnly) {
    const Move stored(0x0A1C), other(0x0B2D);
    struct Case {
        int32_t depth;
        Bound bound;
        int generations_later;
        bool written;
        const char* why;
    };
    const Case CASES[] = {
        {5, Bound::LOWER, 0, false, "4 plies shallower, same search: skipped"},
        {6, Bound::LOWER, 0, true, "3 plies shallower is close enough"},
        {5, Bound::UPPER, 0, false, "upper bounds are protected the same way"},
        {0, Bound::LOWER, 0, false, "a quiescence entry never beats depth 9"},
        {1, Bound::EXACT, 0, true, "an exact result is always written"},
        {5, Bound::LOWER, 1, true, "an older generation loses its protection"},
        {5, Bound::LOWER, 32, false, "32 searches later the generation matches again"},
    };
    // Each case gets a fresh table holding a depth 9 lower bound. The second store differs in move
    // and score, so the probe shows which of the two survived.
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.why);
        TranspositionTable table = make_table(1);
        const uint64_t key = 0xFEED'FACE'CAFE'BEEFULL;
        table.store(key, stored, 40, 12, 9, Bound::LOWER, false);
        // 32 increments wrap the five stored bits to their old value, so the entry counts as
        // current again and is protected.
        for (int i = 0; i < c.generations_later; ++i) table.increment_generation();
        table.store(key, other, -40, -12, c.depth, c.bound, true);
        const auto e = table.probe(key, 0);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->move, c.written ? other : stored);
        EXPECT_EQ(e->depth, c.written ? c.depth : 9);
        EXPECT_EQ(e->score, c.written ? -40 : 40);
    }
}

TEST(Tt, StoreWithoutMoveKeepsTheMoveOfTheSamePositionOnly) {
    TranspositionTable table = make_table(1);
    const uint64_t key = key_for_index(777, 0x1111);
    const uint64_t rival = key_for_index(777, 0x2222);  // same slot, another position
    // The eviction checks below mean something only while both keys share a slot.
    ASSERT_EQ(table.index(key), table.index(rival));

    table.store(key, Move(0x0C3E), 10, 0, 3, Bound::UPPER, false);
    table.store(key, NO_MOVE, 20, 0, 7, Bound::LOWER, false);
    EXPECT_EQ(table.probe(key, 0)->move, Move(0x0C3E));
    // The new score proves that the second store was written, so the move above was carried over
    // and not merely left in an untouched entry.
    EXPECT_EQ(table.probe(key, 0)->score, 20);

    // Another position always takes the slot, however deep the old entry, and brings no move.
    table.store(key, Move(0x0C3E), 10, 0, 60, Bound::EXACT, true);
    // At depth 1 against 60 this bound would be refused for the same position. The old move must
    // not be carried over, since it belongs to a different position.
    table.store(rival, NO_MOVE, 30, 5, 1, Bound::UPPER, false);
    EXPECT_FALSE(table.probe(key, 0).has_value());
    ASSERT_TRUE(table.probe(rival, 0).has_value());
    EXPECT_EQ(table.probe(rival, 0)->move, NO_MOVE);
}

TEST(Tt, EmptyAndTornSlotsReadAsMisses) {
    TranspositionTable table = make_table(1);
    // Key 0 against an all-zero slot: the words agree, but an empty slot never hits.
    EXPECT_FALSE(table.probe(0, 0).has_value());

    // Both keys aim at slot 42, so storing b replaces a, and the two saved copies can be
    // recombined below.
    const uint64_t a = key_for_index(42, 0xAAAA), b = key_for_index(42, 0xBBBB);
    table.store(a, Move(0x0111), 1, 2, 3, Bound::EXACT, false);
    const Slot slot_a = table.load(a);
    table.store(b, Move(0x0222), 4, 5, 6, Bound::LOWER, true);
    const Slot slot_b = table.load(b);
    ASSERT_TRUE(table.probe(b, 0).has_value());

    // A reader that sees the words of two different writes must find neither position.
    for (Slot torn : {Slot{slot_a.key, slot_b.data}, Slot{slot_b.key, slot_a.data}}) {
        // Written past store() to imitate a half-finished write. With the bare key in the slot,
        // a's key word beside b's data would pass as a hit for a, so the key word has to depend on
        // the data.
        table.slots()[table.index(a)] = torn;
        EXPECT_FALSE(table.probe(a, 0).has_value());
        EXPECT_FALSE(table.probe(b, 0).has_value());
    }
}

TEST(Tt, IndexStaysInRangeAndSizesFollowTheClamp) {
    TranspositionTable table = make_table(0);  // 0 MB means 1 MB
    // 1 MB over 65536 slots is 16 bytes each, two 64-bit words.
    EXPECT_EQ(table.size(), 65'536u);
    SplitMix64 rng{7};
    for (uint64_t key : {uint64_t(0), ~uint64_t(0), uint64_t(1) << 63})
        EXPECT_LT(table.index(key), table.size());
    for (int i = 0; i < 10'000; ++i) ASSERT_LT(table.index(rng.next()), table.size());
    EXPECT_EQ(table.index(~uint64_t(0)), table.size() - 1);

    // 196608 slots is not a power of two, so masking key bits could not give a correct index here.
    TranspositionTable three = make_table(3);
    EXPECT_EQ(three.size(), 3u * 65'536u);
    for (int i = 0; i < 10'000; ++i) ASSERT_LT(three.index(rng.next()), three.size());
}

TEST(Tt, HashfullCountsThisGenerationInTheFirstThousandSlots) {
    TranspositionTable table = make_table(1);
    // Every fourth slot makes 250 of the first 1000. The low part i + 1 keeps the key for slot 0
    // from being 0.
    for (uint64_t i = 0; i < 1000; i += 4)
        table.store(key_for_index(i, i + 1), NO_MOVE, 0, 0, 1, Bound::UPPER, false);
    // Slots beyond the sample do not count.
    for (uint64_t i = 1000; i < 3000; ++i)
        table.store(key_for_index(i, i), NO_MOVE, 0, 0, 1, Bound::UPPER, false);
    EXPECT_EQ(table.hashfull(), 250u);

    table.increment_generation();
    EXPECT_EQ(table.hashfull(), 0u);
    // Slots 1 and 2 were skipped by the first loop, so the 250 older entries stay in place for the
    // last check.
    table.store(key_for_index(1, 9), NO_MOVE, 0, 0, 1, Bound::UPPER, false);
    table.store(key_for_index(2, 9), NO_MOVE, 0, 0, 1, Bound::UPPER, false);
    EXPECT_EQ(table.hashfull(), 2u);

    // With the increment above this makes 32, so the stamp is 0 again: the first 250 entries count
    // once more and the two stored since do not. generation() itself is not wrapped at 32.
    for (int i = 0; i < 31; ++i) table.increment_generation();
    EXPECT_EQ(table.generation(), 32);
    EXPECT_EQ(table.hashfull(), 250u);
}

TEST(Tt, ClearEmptiesEverySlotAndResetsTheGeneration) {
    for (uint64_t mb : {uint64_t(1), uint64_t(64)}) {  // 64 MB is the first size cleared in parts
        SCOPED_TRACE(mb);
        TranspositionTable table = make_table(mb, 2);
        EXPECT_EQ(table.threads(), 2u);
        ASSERT_TRUE(all_zero(table));
        SplitMix64 rng{3};
        for (int i = 0; i < 50'000; ++i)
            table.store(rng.next() | 1, Move(uint16_t(i)), i, -i, i % 40, Bound::EXACT, true);
        // Moves the generation off 0, or the reset could not be seen.
        for (int i = 0; i < 5; ++i) table.increment_generation();
        table.clear();
        EXPECT_EQ(table.generation(), 0);
        EXPECT_TRUE(all_zero(table));
    }
}

// Two threads hammer a small key set that shares few slots. Every entry's fields are a
// function of its key, so a hit that mixes two writes would show as a mismatch.
TEST(Tt, ConcurrentWritersNeverProduceAMixedHit) {
    TranspositionTable table = make_table(1);
    auto fields_of = [](uint64_t key) {
        // The score is key bits 40 to 55. With indexes up to 7 it is at most 7 * 256 + 255 = 2047,
        // well below the mate scores, so probe returns it unchanged.
        return std::pair{Move(uint16_t(key >> 20)), int32_t(int16_t(key >> 40))};
    };
    std::atomic<int> bad{0}, hits{0};
    auto worker = [&](uint64_t seed) {
        SplitMix64 rng{seed};
        for (int i = 0; i < 200'000; ++i) {
            // 8 slots with 64 low parts each, so different positions keep evicting one another.
            // The multiplication spreads the small number over the bits fields_of reads; otherwise
            // many keys would share the same fields and a mix would go unnoticed.
            const uint64_t key =
                key_for_index(rng.next() % 8, rng.next() % 64 * 0x9E37'79B9'7F4A'7C15ULL);
            if (i % 2 == 0) {
                auto [move, score] = fields_of(key);
                // Exact results are always written, so the depth rule does not thin out the
                // writes.
                table.store(key, move, score, score, int32_t(i % 30), Bound::EXACT, false);
            } else if (auto e = table.probe(key, 0)) {
                hits.fetch_add(1, std::memory_order_relaxed);
                if (std::pair{e->move, e->score} != fields_of(key)) bad.fetch_add(1);
            }
        }
    };
    std::thread other(worker, 11);
    worker(22);
    other.join();
    EXPECT_EQ(bad.load(), 0);
    // Without enough hits the check for mixed ones would pass without having tested anything.
    EXPECT_GT(hits.load(), 1000);
}

// The free memory as the system reports it: MemAvailable, or on Windows the available
// physical memory.
std::optional<uint64_t> meminfo_available_mb() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in first.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return uint64_t(status.ullAvailPhys) >> 20;
#else
    std::FILE* file = std::fopen("/proc/meminfo", "r");
    if (file == nullptr) return std::nullopt;
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    // found is tested first, so reading stops at the matching line; sscanf returns 1 only when the
    // number was read.
    while (!found && std::fgets(line, sizeof line, file))
        found = std::sscanf(line, "MemAvailable: %llu", &kb) == 1;
    std::fclose(file);
    if (!found) return std::nullopt;
    return kb / 1024;
#endif
}

TEST(Tt, RefusesMoreThanTheFreeMemory) {
    const auto before = meminfo_available_mb();
    // With 262144 MB or more free, the clamped request could be granted and there would be no
    // refusal to test.
    if (!before || *before >= tt::MB_MAX)
        GTEST_SKIP() << "needs the free memory (/proc/meminfo) and under 256 GiB of it";
    // Above the maximum: clamped to 262144 before the check, but the size named is the one
    // asked for.
    auto made = TranspositionTable::try_new(10'000'000, 1);
    ASSERT_FALSE(made.ok());
    // The match results point into this string, so it must be a named one that outlives them; made
    // keeps it alive.
    const std::string& text = made.error().message;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m, std::regex(R"(Hash 10000000 MB is more than the free memory \((\d+) MB\))")))
        << text;
    // Free memory moves while the test runs; the number must still be the same reading.
    const uint64_t reported = std::stoull(m[1].str());
    // With 16000 MB free the tolerance is 800 + 64 = 864 MB. The fixed part leaves room on
    // machines with little free memory.
    EXPECT_NEAR(double(reported), double(*before), 0.05 * double(*before) + 64);
}

TEST(Tt, InPartsVisitsEverySlotOnceInCeilingSizedChunks) {
    struct Case {
        size_t slots, parts;
        std::vector<size_t> chunk_sizes;
    };
    const Case CASES[] = {
        {10, 3, {4, 4, 2}},
        {10, 4, {3, 3, 3, 1}},
        {3, 5, {1, 1, 1}},
        {8, 1, {8}},
        {9, 9, std::vector<size_t>(9, 1)},
    };
    // The chunk size is slots / parts rounded up: 10 in 3 gives 4, 4 and 2. 3 slots in 5 parts
    // give size 1 and only three chunks.
    for (const Case& c : CASES) {
        SCOPED_TRACE(std::to_string(c.slots) + " slots in " + std::to_string(c.parts) + " parts");
        std::vector<Slot> slots(c.slots);
        std::vector<size_t> sizes(c.slots,
                                  0);  // indexed by chunk start, each written by one thread
        tt::in_parts(slots, c.parts, [&](std::span<Slot> part) {
            // Recording by start offset gives each thread its own element, so no lock is needed,
            // and the sizes come out in slot order whichever thread finishes first.
            sizes[size_t(part.data() - slots.data())] = part.size();
            for (Slot& s : part) s.data += 1;
        });
        std::vector<size_t> seen;
        for (size_t s : sizes)
            if (s != 0) seen.push_back(s);
        EXPECT_EQ(seen, c.chunk_sizes);
        // A skipped slot would still hold 0, and one visited twice would hold 2.
        for (const Slot& s : slots) EXPECT_EQ(s.data, 1u);
    }
}

TEST(TtDeathTest, InPartsRefusesAZeroChunk) {
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // plain fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No slots over 2 parts rounds up to a chunk size of 0, with which no split could advance.
    EXPECT_DEATH(tt::in_parts({}, 2, [](std::span<Slot>) {}), "chunk size must be non-zero");
}

}  // namespace
}  // namespace velmar
