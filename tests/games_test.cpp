// Training games kept whole: they must replay into exactly the records they stand for, and a
// damaged or cut file must say so instead of yielding other positions.
#include "../tools/datagen/games.h"
#include "test_util.h"

#include <cstring>
#include <gtest/gtest.h>

namespace velmar {
namespace {

using training::Game;
using training::GameEnd;
using training::GameReader;
using training::PackedPosition;
using Status = GameReader::Status;

// Compares raw bytes, so every field of the record counts. The empty case is answered before
// memcmp, since data() of an empty vector may be null, which memcmp does not allow even for zero
// bytes.
bool same_records(const std::vector<PackedPosition>& a, const std::vector<PackedPosition>& b) {
    return a.size() == b.size()
           && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

// A random playout from `start`, with random scores: mate scores and large swings included.
Game playout(std::string_view start, bool chess960, test::Rng& rng) {
    Game g;
    g.start_fen = std::string(start);
    g.chess960 = chess960;
    // Result and end reason are drawn without regard to the moves. The format must carry them as
    // given, because nothing in the game would bear them out.
    g.result = uint8_t(rng.below(3));
    g.end = GameEnd(rng.below(uint64_t(GameEnd::COUNT)));
    for (auto& b : g.network) b = uint8_t(rng.below(256));
    g.run = rng.next();
    g.nodes = uint32_t(rng.below(100000));
    Position pos = test::fen(start, chess960);
    int32_t score = 0;
    // From 0 to 159 plies, fewer if mate or stalemate comes first.
    const int plies = int(rng.below(160));
    for (int i = 0; i < plies; ++i) {
        MoveList moves, noisy;
        generate_all(pos, moves);
        if (moves.empty()) break;
        generate_noisy(pos, noisy);
        // One time in three a noisy move is preferred when there is one, which makes captures and
        // promotions more common than a uniform choice would.
        const Move m = !noisy.empty() && rng.below(3) == 0 ? noisy[int(rng.below(noisy.size()))]
                                                           : moves[int(rng.below(moves.size()))];
        const uint64_t kind = rng.below(20);
        // One ply in twenty gets a mate score within 49 of the limit for either side, one in
        // twenty jumps anywhere from -30000 to 29999, and the others drift by at most 30 from the
        // ply before. This exercises both small and large score differences.
        score = kind == 0   ? (rng.below(2) ? SCORE_MATE - int32_t(rng.below(50))
                                            : -SCORE_MATE + int32_t(rng.below(50)))
                : kind == 1 ? int32_t(rng.below(60000)) - 30000
                            : score + int32_t(rng.below(61)) - 30;
        // Move and score belong to the position before the move, so they are stored before it is
        // made.
        g.plies.push_back({m, score});
        pos.make_move(m);
    }
    return g;
}

std::vector<uint8_t> encode(const std::vector<Game>& games) {
    std::vector<uint8_t> bytes;
    // Each call appends to the same buffer, so the result is laid out like a file holding the
    // games back to back.
    for (const Game& g : games) EXPECT_TRUE(training::encode_game(g, bytes).ok());
    return bytes;
}

// Reads every frame; the statuses of the reads in order, the last one not GAME (or END).
std::vector<Status> read_all(std::span<const uint8_t> bytes, std::vector<Game>* games = nullptr,
                             std::vector<PackedPosition>* records = nullptr) {
    GameReader reader(bytes);
    std::vector<Status> seen;
    Game g;
    for (;;) {
        const Status s = reader.next(&g, records);
        // Recorded before the test for the end, so the last element tells why reading stopped: END
        // for a whole file, TORN or DAMAGED otherwise. Games and records read up to then stay in
        // the caller's vectors.
        seen.push_back(s);
        if (s != Status::GAME) return seen;
        if (games) games->push_back(g);
    }
}

TEST(GameFormat, RandomGamesRoundTripIntoTheSameRecords) {
    test::Rng rng{11};
    std::vector<Game> games;
    for (std::string_view f : test::varied_fens())
        for (int i = 0; i < 6; ++i) games.push_back(playout(f, false, rng));
    for (std::string_view f : test::chess960_fens())
        for (int i = 0; i < 6; ++i) games.push_back(playout(f, true, rng));
    // Left at its defaults apart from the start position; a game without moves must still be a
    // valid frame and yield no records.
    games.emplace_back().start_fen = test::varied_fens()[0];  // no plies at all

    // The awkward moves must be among those replayed, or the test proves little.
    int castles960 = 0, promotions = 0, en_passant = 0;
    for (const Game& g : games)
        for (const auto& p : g.plies) {
            // Castling is counted only in Chess960 games, where king and rook may start on unusual
            // squares.
            castles960 += g.chess960 && p.move.is_castling();
            promotions += p.move.is_promotion();
            en_passant += p.move.is_en_passant();
        }
    EXPECT_GT(castles960, 0);
    EXPECT_GT(promotions, 0);
    EXPECT_GT(en_passant, 0);

    const std::vector<uint8_t> bytes = encode(games);
    std::vector<Game> back;
    std::vector<PackedPosition> records, expected;
    EXPECT_EQ(read_all(bytes, &back, &records).back(), Status::END);
    // ASSERT, because the loop below indexes both vectors with the same numbers.
    ASSERT_EQ(back.size(), games.size());
    for (size_t i = 0; i < games.size(); ++i) {
        const Game &a = games[i], &b = back[i];
        EXPECT_EQ(a.start_fen, b.start_fen);
        EXPECT_EQ(a.chess960, b.chess960);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.end, b.end);
        EXPECT_EQ(a.network, b.network);
        EXPECT_EQ(a.run, b.run);
        EXPECT_EQ(a.nodes, b.nodes);
        ASSERT_EQ(a.plies.size(), b.plies.size());
        for (size_t k = 0; k < a.plies.size(); ++k) {
            EXPECT_EQ(a.plies[k].move, b.plies[k].move) << "game " << i << " ply " << k;
            EXPECT_EQ(a.plies[k].score, b.plies[k].score);
        }
        // The expected records come from the original games in memory, while the reader built its
        // own during decoding. The two paths must agree byte for byte and in the same order.
        training::expand_game(a, expected);
    }
    EXPECT_TRUE(same_records(records, expected));
    EXPECT_GT(records.size(), 0u);
}

// Short games that end by each rule, written as move text: the last position is what the
// generator saw when it stopped.
TEST(GameFormat, GamesEndingByEachRuleReplay) {
    struct Case {
        GameEnd end;
        const char* fen;
        std::vector<const char*> moves;
    };
    // An owned string that outlives the cases, which keep only the pointer from c_str().
    const std::string start(test::varied_fens()[0]);
    // The starting points are set so that the rule strikes on the last move. The fifty-move case
    // begins at a halfmove clock of 98, and two quiet moves bring it to 100. The repetition case
    // is back at the start position after plies 4 and 8, its third occurrence. The adjudicated
    // games add a promotion and an en-passant capture.
    const std::vector<Case> cases = {
        {GameEnd::CHECKMATE, start.c_str(), {"f2f3", "e7e5", "g2g4", "d8h4"}},
        {GameEnd::STALEMATE,
         "k7/8/8/1Q6/8/8/8/7K w - - 0 1",
         {"h1g2", "a8a7", "g2h3", "a7a8", "b5b6"}},
        {GameEnd::FIFTY_MOVES, "8/8/4k3/8/8/4K3/4R3/8 w - - 98 80", {"e2d2", "e6e5"}},
        {GameEnd::REPETITION,
         start.c_str(),
         {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1", "f6g8"}},
        {GameEnd::INSUFFICIENT_MATERIAL,
         "8/8/4k3/8/1n6/4B3/4K3/8 b - - 0 1",
         {"b4c2", "e3d2", "e6d5", "e2d3", "c2b4", "d3c3"}},
        {GameEnd::MATE_SCORE,
         start.c_str(),
         {"e2e4", "e7e5", "d1h5", "b8c6", "f1c4", "g8f6", "h5f7"}},
        {GameEnd::WIN_ADJUDICATED, "4k3/P7/8/8/8/8/8/4K3 w - - 0 1", {"a7a8q", "e8d7", "a8b7"}},
        {GameEnd::DRAW_ADJUDICATED, "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", {"e5d6", "e8d7"}},
    };
    std::vector<Game> games;
    for (const Case& c : cases) {
        Game g;
        g.start_fen = c.fen;
        g.end = c.end;
        Position pos = test::fen(c.fen);
        for (const char* text : c.moves) {
            const Move m = pos.parse_uci_move(text);
            ASSERT_TRUE(m) << text << " in " << pos.to_fen();
            // Gives -20, -13, -6, 1 and so on: a different score for each ply, with both signs in
            // the longer games.
            g.plies.push_back({m, int32_t(g.plies.size()) * 7 - 20});
            pos.make_move(m);
        }
        games.push_back(g);
    }
    games[0].plies.back().score = SCORE_MATE;  // a mate score is never a training position
    std::vector<Game> back;
    std::vector<PackedPosition> records, expected;
    // The encoded bytes are a temporary that lives until the end of this statement; that is
    // enough, as the games and records are copied out.
    EXPECT_EQ(read_all(encode(games), &back, &records).back(), Status::END);
    ASSERT_EQ(back.size(), games.size());
    for (size_t i = 0; i < games.size(); ++i) {
        EXPECT_EQ(back[i].end, cases[i].end);
        EXPECT_EQ(back[i].plies.size(), cases[i].moves.size());
        training::expand_game(games[i], expected);
    }
    EXPECT_TRUE(same_records(records, expected));
}

// A file cut anywhere inside its last game keeps the whole games before it, and the reader
// stops at the start of the cut one. Bytes of any other kind at a frame start are damage.
TEST(GameFormat, TornTailKeepsTheWholeGames) {
    test::Rng rng{5};
    // Elements in braces are evaluated from left to right, so the three playouts draw from the
    // generator in a fixed order.
    const std::vector<Game> games = {playout(test::varied_fens()[1], false, rng),
                                     playout(test::varied_fens()[0], false, rng),
                                     playout(test::chess960_fens()[2], true, rng)};
    const std::vector<uint8_t> bytes = encode(games);
    // Its length is the offset where the third game begins.
    std::vector<uint8_t> two = encode({games[0], games[1]});
    // Starts one byte into the third game. A cut exactly at two.size() would be a whole file of
    // two games, not a torn one.
    for (size_t cut = two.size() + 1; cut < bytes.size(); ++cut) {
        GameReader reader(std::span(bytes.data(), cut));
        // Both outputs may be null when only the status matters.
        EXPECT_EQ(reader.next(nullptr, nullptr), Status::GAME);
        EXPECT_EQ(reader.next(nullptr, nullptr), Status::GAME);
        ASSERT_EQ(reader.next(nullptr, nullptr), Status::TORN) << "cut at " << cut;
        // The offset stays at the start of the unfinished game, so cutting the file there would
        // keep just the whole ones.
        EXPECT_EQ(reader.offset(), two.size());
        EXPECT_NE(reader.error().find("offset " + std::to_string(two.size())), std::string::npos);
    }
    // A single byte again, but not one that a game can start with, so the answer is DAMAGED and
    // not TORN.
    two.push_back('x');
    EXPECT_EQ(read_all(two).back(), Status::DAMAGED);
}

// Every single flipped bit anywhere in a file is caught: no read of it yields all its games.
TEST(GameFormat, AnyFlippedBitIsCaught) {
    test::Rng rng{9};
    // Two games are enough, since the loops below read the whole buffer again for each of its
    // bits.
    const std::vector<uint8_t> good = encode({playout(test::varied_fens()[3], false, rng),
                                              playout(test::chess960_fens()[0], true, rng)});
    std::vector<Game> original;
    read_all(good, &original);
    for (size_t i = 0; i < good.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> bad = good;
            bad[i] ^= uint8_t(1 << bit);
            std::vector<Game> back;
            const Status last = read_all(bad, &back).back();
            // Stopping early is what matters, not the exact status: a flipped bit may look like
            // damage or like a game cut short.
            ASSERT_NE(last, Status::END) << "byte " << i << " bit " << bit;
            ASSERT_LT(back.size(), original.size());
        }
}

TEST(GameFormat, OtherVersionsAndBadGamesAreRefused) {
    Game g;
    g.start_fen = std::string(test::varied_fens()[0]);
    std::vector<uint8_t> bytes = encode({g});
    // The third byte of a game holds the format version. The error must name the version found, so
    // that it can be told from ordinary damage.
    bytes[2] = 2;
    GameReader reader(bytes);
    EXPECT_EQ(reader.next(nullptr, nullptr), Status::DAMAGED);
    EXPECT_NE(reader.error().find("version 2"), std::string::npos) << reader.error();

    std::vector<uint8_t> out;
    // Squares 12 and 36 are three ranks apart, further than any pawn move.
    g.plies.push_back({Move(12, 36, 0), 0});  // e2e5 is no move
    EXPECT_FALSE(training::encode_game(g, out).ok());
    // Cleared so that the unreadable start position is the only reason left to refuse the game.
    g.plies.clear();
    g.start_fen = "not a position";
    EXPECT_FALSE(training::encode_game(g, out).ok());
    // Both refusals must leave the output untouched; otherwise a bad game could leave part of
    // itself in a file being built.
    EXPECT_TRUE(out.empty());
}

// Files: games raw or xz-compressed, 32-byte records, and errors that name the file and the
// place of the damage.
TEST(GameFiles, ReadRawCompressedAndRecordFiles) {
    test::ScratchDir dir("games");
    test::Rng rng{3};
    std::vector<Game> games;
    for (int i = 0; i < 5; ++i) games.push_back(playout(test::varied_fens()[i], false, rng));
    const std::vector<uint8_t> bytes = encode(games);
    std::vector<PackedPosition> expected;
    for (const Game& g : games) training::expand_game(g, expected);

    const std::string raw = dir.file("a.vg", bytes);
    const std::string xz = dir.path("a.vg.xz");
    ASSERT_TRUE(training::write_xz(xz, bytes));
    // Writes the record structs byte for byte, which works as a file because their memory layout
    // is the file format.
    const std::string records = dir.file(
        "a.bin",
        std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(expected.data()),
                             reinterpret_cast<const uint8_t*>(expected.data() + expected.size())));
    // The same five games in three forms must give the same records through the same call.
    for (const std::string& path : {raw, xz, records}) {
        std::vector<PackedPosition> got;
        const auto read =
            training::read_training_file(path, {}, [&](std::span<const PackedPosition> r) {
                // The callback appends, so it does not matter whether the records arrive at once
                // or in several pieces.
                got.insert(got.end(), r.begin(), r.end());
            });
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read.value().positions, expected.size());
        EXPECT_TRUE(same_records(got, expected)) << path;
    }

    // Only the games of the networks asked for.
    training::GameFilter filter;
    // The first six hex digits are enough to select a network. Each playout has its own random
    // network bytes, so just one of the five games is expected.
    filter.networks.push_back(training::hex(games[2].network).substr(0, 6));
    const auto some = training::read_training_file(xz, filter, [](auto) {});
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(some.value().games, 1u);

    // Three bytes short, so the last game is incomplete while the four before it are whole.
    // Reading must still fail, and the message must give both the file and the offset.
    const std::string cut =
        dir.file("cut.vg", std::vector<uint8_t>(bytes.begin(), bytes.end() - 3));
    const auto torn = training::read_training_file(cut, {}, [](auto) {});
    ASSERT_FALSE(torn.ok());
    EXPECT_NE(torn.error().message.find(cut), std::string::npos);
    EXPECT_NE(torn.error().message.find("offset "), std::string::npos);

    std::ifstream in(xz, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> packed((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    // Half of a compressed stream cannot be unpacked to its end, and the failure must be reported
    // with the path.
    packed.resize(packed.size() / 2);
    const std::string half = dir.file("half.vg.xz", packed);
    const auto broken = training::read_training_file(half, {}, [](auto) {});
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().message.find(half), std::string::npos);
}

TEST(GameFiles, Sha256) {
    const auto text = [](std::string_view s) {
        return training::hex(
            training::sha256(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
    };
    EXPECT_EQ(text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This message is 56 bytes long. The padding needs at least 9 more, which passes the 64-byte
    // block and forces a second one.
    EXPECT_EQ(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The built-in network and the digest kept beside it.
    const std::string net = std::string(VELMAR_TEST_DATA) + "/../../data/velmar.nnue";
    std::ifstream sha_file(net + ".sha256");
    std::string expected;
    // Reads up to the first white space, so a file name after the digest would be ignored.
    sha_file >> expected;
    const auto digest = training::sha256_file(net);
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(training::hex(digest.value()), expected);
}

}  // namespace
}  // namespace velmar
