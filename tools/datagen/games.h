// Self-play games kept whole: a start position and, for every ply, the move the search chose
// and its score. A game costs a few bytes a ply instead of 32 bytes a training position, and it
// still replays, so the 32-byte records of record.h are derived from it exactly, under the same
// filter that datagen applies when it writes records directly.
//
// A game file is a plain sequence of frames, one per game, so that a generator can append and
// a file cut short loses only its last game. Little-endian throughout:
//
//   offset  size  field
//   0       2     "VG"
//   2       1     format version (GAME_FORMAT_VERSION)
//   3       4     body length L
//   7       L     body:
//                   1  flags (bit 0: Chess960 castling rules)
//                   1  result from White's view: 0 loss, 1 draw, 2 win
//                   1  how the game ended (GameEnd)
//                   8  the first 8 bytes of the sha256 of the network that played (zero: none)
//                   8  run id (the generator's seed)
//                   4  nodes per move the generator was given
//                   1  n, then n bytes: the start position as FEN (Shredder castling in Chess960)
//                   varint: number of plies
//                   per ply: varint move index, varint zigzag(score - previous score)
//   7+L     4     CRC-32 of bytes 0 .. 7+L
//
// A move index counts the legal moves whose 16-bit code is below the move's own, so it depends
// on the rules and the move encoding only, never on the order a generator emits moves in.
// Scores are White's view; the first ply's difference is taken from 0. Files named *.vg.xz hold
// the same frames compressed with xz (several streams may follow each other).
//
// Reading and writing games replays them: init_attacks() must have run.
#pragma once

#include "record.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velmar::training {

inline constexpr uint8_t GAME_FORMAT_VERSION = 1;
// A frame body longer than this is damage, not a game: the longest game is a few kilobytes.
inline constexpr uint32_t MAX_GAME_BODY = 1 << 20;

enum class GameEnd : uint8_t {
    CHECKMATE,
    STALEMATE,
    FIFTY_MOVES,
    REPETITION,
    INSUFFICIENT_MATERIAL,
    PLY_LIMIT,
    MATE_SCORE,        // the search announced a mate; that last ply was not played
    WIN_ADJUDICATED,   // the search saw a decisive score for several plies running
    DRAW_ADJUDICATED,  // ... or a level one, late in the game
    COUNT
};
const char* game_end_name(GameEnd end);

using NetworkId = std::array<uint8_t, 8>;

struct GamePly {
    Move move;
    int32_t score = 0;  // centipawns, White's view
};

struct Game {
    std::string start_fen;
    bool chess960 = false;
    uint8_t result = RESULT_DRAW;
    GameEnd end = GameEnd::DRAW_ADJUDICATED;
    NetworkId network{};
    uint64_t run = 0;
    uint32_t nodes = 0;
    std::vector<GamePly> plies;
};

// Whether datagen records the position before this ply: not in check, a quiet best move, and
// no mate score.
bool is_training_ply(const Position& pos, const GamePly& ply);

// Appends the game's frame. Fails (and appends nothing) when the start FEN is unreadable or a
// move is not legal in turn.
Result<size_t> encode_game(const Game& game, std::vector<uint8_t>& out);

// Reads frames one by one from a buffer, replaying each game. Every defect is reported with the
// offset of the frame it is in.
class GameReader {
public:
    enum class Status { GAME, END, TORN, DAMAGED };

    GameReader(std::span<const uint8_t> data) : data_(data) {}

    // The next game, with its training records appended to `records` (when given). TORN: the
    // data ends inside a frame; DAMAGED: anything else wrong (bad magic or version, checksum,
    // a move index with no legal move, ...). Neither fills anything.
    Status next(Game* game, std::vector<PackedPosition>* records);
    size_t offset() const { return offset_; }  // where the next frame starts
    const std::string& error() const { return error_; }

private:
    Status fail(Status status, std::string message);

    std::span<const uint8_t> data_;
    size_t offset_ = 0;
    std::string error_;
};

// The records of one game: the positions before its training plies.
void expand_game(const Game& game, std::vector<PackedPosition>& records);

// ---- Files. ----

// The whole content of a file, decompressed when it is xz data. Errors name the file.
Result<std::vector<uint8_t>> read_file_bytes(const std::string& path);
bool is_game_file_name(const std::string& path);  // *.vg or *.vg.xz
bool write_xz(const std::string& path, std::span<const uint8_t> data);

struct FileSummary {
    uint64_t games = 0;
    uint64_t positions = 0;  // training records
    uint64_t plies = 0;
};

// Which games to take: all, or only those whose network id starts with one of these hex
// prefixes.
struct GameFilter {
    std::vector<std::string> networks;
    bool accepts(const NetworkId& id) const;
};

// The training records of a file, in chunks: a game file (raw or xz) expanded, or a file of
// 32-byte records (a torn last record is left out, as always). Errors name the file and, for
// games, the offset of the bad frame; the sink may already have had records by then.
Result<FileSummary>
read_training_file(const std::string& path, const GameFilter& filter,
                   const std::function<void(std::span<const PackedPosition>)>& sink);

// The data files a path stands for: a file itself; a directory, its files in the order of its
// MANIFEST.tsv when it has one (oldest first), else in name order.
Result<std::vector<std::string>> data_files(const std::string& path);

std::string hex(std::span<const uint8_t> bytes);
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
Result<std::array<uint8_t, 32>> sha256_file(const std::string& path);

}  // namespace velmar::training
