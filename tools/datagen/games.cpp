/*
 * Turns played games into checksummed binary frames and back, and reads the files that hold them.
 * A frame stores each move as its rank among the legal moves and each score as a difference from
 * the one before, so both directions must replay the game on a board, and a frame reads back right
 * only while move generation and move codes stay the same. GameReader walks a buffer frame by
 * frame and hands out whole games or nothing. Above it, the file functions undo xz compression,
 * pass training records to a sink, list the files of a directory and compute digests.
 */
#include "games.h"

#include "movegen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <lzma.h>

namespace velmar::training {

namespace {

// These bytes start every frame, not just the file, so frames can be joined or cut apart at game
// boundaries without any further header.
constexpr uint8_t MAGIC[2] = {'V', 'G'};
// 2 bytes of magic, 1 of version and 4 of body length. The checksum comes after the body, so a
// frame is 11 bytes longer than its body.
constexpr size_t HEAD_BYTES = 7;  // magic, version, body length
constexpr size_t CRC_BYTES = 4;
constexpr uint8_t FLAG_CHESS960 = 1;
constexpr uint8_t XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// Fixed-size numbers are written lowest byte first, whatever the machine's own order; get_u32 and
// get_u64 read them back the same way.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Seven bits a byte, lowest first, with the top bit set while more follow. 300 becomes 0xAC 0x02:
// its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 is 2. Values below 128 take one
// byte.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

// Interleaves the signs so that small differences of either sign stay short as varints: 0, -1, 1,
// -2 become 0, 1, 2, 3. For -3, the shift gives -6 and the xor with all ones gives 5.
uint64_t zigzag(int64_t v) {
    return (uint64_t(v) << 1) ^ uint64_t(v >> 63);
}

// The inverse of zigzag: the low bit is the sign and the rest the size. 5 gives 2 xor -1, which is
// -3.
int64_t unzigzag(uint64_t v) {
    return int64_t(v >> 1) ^ -int64_t(v & 1);
}

// Each byte is widened to unsigned before the shift; left as int, a top byte of 0x80 or more would
// be shifted into the sign bit.
uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get_u64(const uint8_t* p) {
    return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32;
}

// A bounded cursor over a frame body: every read checks the end, and a failed read sticks.
struct Cursor {
    // The next unread byte. It moves only on a successful read, and next compares it with end to
    // find bytes left over after the last ply.
    const uint8_t* p;
    const uint8_t* end;
    // Goes false on the first read past the end and nothing sets it back, so a caller may do
    // several reads in a row and test once.
    bool ok = true;

    uint8_t u8() {
        if (p >= end) return ok = false, 0;
        return *p++;
    }
    const uint8_t* take(size_t n) {
        // Compares with the bytes left instead of computing p + n, which could point past the
        // buffer. A failed take gives null, so callers test the pointer before copying.
        if (size_t(end - p) < n) return ok = false, nullptr;
        const uint8_t* at = p;
        p += n;
        return at;
    }
    uint64_t varint() {
        uint64_t v = 0;
        // Ten bytes at most, shifts 0 to 63. A tenth byte that still announces another one makes
        // the read fail instead of running on.
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = u8();
            if (!ok) return 0;
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        return ok = false, 0;
    }
};

uint32_t crc32(const uint8_t* data, size_t size) {
    return lzma_crc32(data, size, 0);
}

// The legal move with `index` moves of lower code below it, or NO_MOVE when there are not that
// many. This runs for every ply of every game read: counting each move's rank in one branchless
// pass over the codes, which vectorises, is several times quicker than a selection or a sort.
Move move_at(const Position& pos, uint64_t index) {
    // The rank does not depend on the order in which the generator lists the moves. With codes 40,
    // 12 and 25, index 1 gives the move with code 25, because one code is lower. encode_game
    // counts the same way.
    MoveList list;
    generate_all(pos, list);
    const int n = list.size();
    // An index beyond the number of moves cannot match a rank. Leaving here saves the quadratic
    // pass, and in a position without legal moves every index ends here.
    if (index >= uint64_t(n)) return NO_MOVE;
    uint16_t codes[MoveList::CAPACITY];
    for (int i = 0; i < n; ++i) codes[i] = list[i].bits;
    for (int i = 0; i < n; ++i) {
        int rank = 0;
        for (int j = 0; j < n; ++j) rank += codes[j] < codes[i];
        if (uint64_t(rank) == index) return list[i];
    }
    return NO_MOVE;
}

// Feeds all of `in` through an xz encoder or decoder into `out` (grown as needed, then cut to
// what was written) and ends the stream. UINT64_MAX when it finished cleanly, else how much of
// the input it had consumed when it failed.
uint64_t run_xz(lzma_stream& z, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    z.next_in = in.data();
    z.avail_in = in.size();
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        // Doubles the buffer when it is full. It must not be empty to begin with, since doubling
        // zero gives no room; both callers add a fixed amount to their first size.
        if (z.total_out == out.size()) out.resize(out.size() * 2);
        // Resizing may move the buffer, so the output pointer is worked out afresh from the bytes
        // written so far before each call.
        z.next_out = out.data() + z.total_out;
        z.avail_out = out.size() - z.total_out;
        // All the input is present from the start, so FINISH is passed on every call. Truncated
        // input ends the loop too: once the decoder can make no more progress it returns an error
        // code in place of LZMA_OK.
        ret = lzma_code(&z, LZMA_FINISH);
    }
    // Taken before lzma_end, which closes the stream on success and on failure, so callers have
    // nothing to release.
    const uint64_t consumed = z.total_in;
    out.resize(z.total_out);
    lzma_end(&z);
    return ret == LZMA_STREAM_END ? UINT64_MAX : consumed;
}

std::string offset_text(size_t offset) {
    return "offset " + std::to_string(offset);
}

// Takes data in pieces of any size and holds back what does not fill a 64-byte block. An object
// serves for one digest: finish feeds the padding through update and so changes the state.
class Sha256 {
public:
    void update(const uint8_t* data, size_t size) {
        total_ += size;
        while (size > 0) {
            // Copies up to the end of the data or of the block, whichever comes first. With 60
            // bytes held and 10 new ones, 4 complete the block and 6 start the next.
            const size_t n = std::min(size, sizeof block_ - used_);
            std::memcpy(block_ + used_, data, n);
            used_ += n;
            data += n;
            size -= n;
            if (used_ == sizeof block_) {
                compress();
                used_ = 0;
            }
        }
    }

    std::array<uint8_t, 32> finish() {
        // The length is saved before the padding goes in, because update adds the padding bytes to
        // total_ as well.
        const uint64_t bits = total_ * 8;
        const uint8_t one = 0x80, zero = 0;
        // A 0x80 byte and then zeros up to position 56 leave just room for the 8 length bytes. A
        // 3-byte message gets 52 zeros. With 60 bytes in the block, the marker and 3 zeros
        // complete it, and 56 more zeros start another.
        update(&one, 1);
        while (used_ != 56) update(&zero, 1);
        uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = uint8_t(bits >> (56 - 8 * i));
        // These 8 bytes fill the block, so update compresses it and the state is final before the
        // digest is read.
        update(length, 8);
        std::array<uint8_t, 32> digest;
        for (int i = 0; i < 32; ++i) digest[i] = uint8_t(h_[i / 4] >> (24 - 8 * (i % 4)));
        return digest;
    }

private:
    // The shift must lie between 1 and 31, as a shift by 32 is undefined; the callers here pass
    // constants from 2 to 25.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress() {
        static constexpr uint32_t K[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        uint32_t w[64];
        // The block's bytes are read as big-endian words, matching how finish writes the length
        // and the digest.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16
                   | uint32_t(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t v[8];
        std::copy(std::begin(h_), std::end(h_), v);
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const uint32_t t1 = v[7] + s1 + ch + K[i] + w[i];
            const uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            // Moves every working word up one place; it runs backward because source and target
            // overlap. t1, s0 and maj have to be computed first, as they need the old order. After
            // the move v[4] holds the old v[3], to which t1 is added.
            std::copy_backward(v, v + 7, v + 8);
            v[4] += t1;
            v[0] = t1 + s0 + maj;
        }
        for (int i = 0; i < 8; ++i) h_[i] += v[i];
    }

    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block_[64] = {};
    // Bytes waiting in block_. Between calls it stays below 64, because a full block is compressed
    // at once.
    size_t used_ = 0;
    uint64_t total_ = 0;
};

}  // namespace

// The names follow the order of GameEnd. The assert catches an added value without a name, but not
// two that changed places. Values from COUNT up give "unknown".
const char* game_end_name(GameEnd end) {
    static constexpr const char* NAMES[] = {
        "checkmate", "stalemate",  "fifty moves",     "repetition",      "insufficient material",
        "ply limit", "mate score", "win adjudicated", "draw adjudicated"};
    static_assert(std::size(NAMES) == size_t(GameEnd::COUNT));
    return end < GameEnd::COUNT ? NAMES[size_t(end)] : "unknown";
}

// Decides which plies become training records; pos is the position before the move. Positions in
// check, noisy moves and mate scores are left out. next and expand_game both ask here, so reading
// a game directly and expanding a decoded one select the same plies.
bool is_training_ply(const Position& pos, const GamePly& ply) {
    return !pos.in_check() && !ply.move.is_noisy() && std::abs(ply.score) < SCORE_MATE_BOUND;
}

// Appends one frame to out and returns its size. The body is built apart and every error is found
// before out is touched, so a refused game leaves out as it was.
Result<size_t> encode_game(const Game& game, std::vector<uint8_t>& out) {
    auto start = Position::from_fen(game.start_fen, game.chess960);
    if (!start.ok()) return Error{start.error().message};
    // The FEN's length is stored in one byte.
    if (game.start_fen.size() > 255) return Error{"start FEN longer than 255 characters"};
    if (game.end >= GameEnd::COUNT || game.result > RESULT_WHITE_WINS)
        return Error{"unknown result or game end"};

    std::vector<uint8_t> body;
    body.push_back(game.chess960 ? FLAG_CHESS960 : 0);
    body.push_back(game.result);
    body.push_back(uint8_t(game.end));
    body.insert(body.end(), game.network.begin(), game.network.end());
    put_u64(body, game.run);
    put_u32(body, game.nodes);
    body.push_back(uint8_t(game.start_fen.size()));
    body.insert(body.end(), game.start_fen.begin(), game.start_fen.end());
    put_varint(body, game.plies.size());

    // The scores are coded against the one before, the first against 0; next starts from the same
    // two values. Scores 30, 35, 20 are stored as 30, 5, -15.
    Position pos = start.value();
    int32_t previous = 0;
    MoveList list;
    for (size_t i = 0; i < game.plies.size(); ++i) {
        const GamePly& ply = game.plies[i];
        // The list is reused from ply to ply, so the moves of the last position have to go before
        // the new ones come in.
        list.count = 0;
        generate_all(pos, list);
        // A move outside the legal list has no rank to store, so it would come back as some other
        // move; the game is refused instead.
        if (!list.contains(ply.move))
            return Error{"move " + ply.move.text() + " at ply " + std::to_string(i)
                         + " is illegal"};
        uint64_t index = 0;
        for (const Move m : list) index += m.bits < ply.move.bits;
        put_varint(body, index);
        put_varint(body, zigzag(int64_t(ply.score) - previous));
        previous = ply.score;
        pos.make_move(ply.move);
    }

    const size_t at = out.size();
    out.insert(out.end(), std::begin(MAGIC), std::end(MAGIC));
    out.push_back(GAME_FORMAT_VERSION);
    put_u32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    // The checksum covers this frame from its magic to the end of the body. `at` marks where it
    // starts, as out may hold earlier games.
    put_u32(out, crc32(out.data() + at, out.size() - at));
    return out.size() - at;
}

// Leaves offset_ where it is, at the start of the game that failed. Callers can thus tell how many
// bytes of whole games came before it.
GameReader::Status GameReader::fail(Status status, std::string message) {
    error_ = offset_text(offset_) + ": " + std::move(message);
    return status;
}

// Reads the game at offset_, and moves past it only when all of it is good. Either pointer may be
// null when the caller does not need that part. TORN means the data stops inside a game that looks
// right so far, DAMAGED that the bytes are wrong; after either, the caller's game and records are
// as before.
GameReader::Status GameReader::next(Game* game, std::vector<PackedPosition>* records) {
    error_.clear();
    const size_t left = data_.size() - offset_;
    if (left == 0) return Status::END;
    const uint8_t* frame = data_.data() + offset_;
    // Checks even a single leftover byte, so stray data at the end counts as damage rather than as
    // an unfinished game.
    for (size_t i = 0; i < std::min<size_t>(left, 2); ++i)
        if (frame[i] != MAGIC[i]) return fail(Status::DAMAGED, "no game starts here");
    if (left < 3) return fail(Status::TORN, "the data ends inside a game");
    if (frame[2] != GAME_FORMAT_VERSION)
        return fail(Status::DAMAGED, "game format version " + std::to_string(frame[2])
                                         + ", this program reads version "
                                         + std::to_string(GAME_FORMAT_VERSION));
    if (left < HEAD_BYTES) return fail(Status::TORN, "the data ends inside a game");
    const uint32_t body_size = get_u32(frame + 3);
    // Checked before the comparison with the bytes left; otherwise a corrupt length would look
    // like a game that is merely unfinished.
    if (body_size > MAX_GAME_BODY)
        return fail(Status::DAMAGED,
                    "game length " + std::to_string(body_size) + " is not credible");
    const size_t frame_size = HEAD_BYTES + body_size + CRC_BYTES;
    if (left < frame_size) return fail(Status::TORN, "the data ends inside a game");
    // Compared before anything in the body is decoded, so accidental corruption is reported here
    // rather than as a strange move further on.
    if (crc32(frame, HEAD_BYTES + body_size) != get_u32(frame + HEAD_BYTES + body_size))
        return fail(Status::DAMAGED, "checksum mismatch");

    Cursor in{frame + HEAD_BYTES, frame + HEAD_BYTES + body_size};
    Game g;
    const uint8_t flags = in.u8();
    g.chess960 = flags & FLAG_CHESS960;
    g.result = in.u8();
    g.end = GameEnd(in.u8());
    if (const uint8_t* p = in.take(8)) std::copy(p, p + 8, g.network.begin());
    if (const uint8_t* p = in.take(8)) g.run = get_u64(p);
    if (const uint8_t* p = in.take(4)) g.nodes = get_u32(p);
    const uint8_t fen_size = in.u8();
    if (const uint8_t* p = in.take(fen_size)) g.start_fen.assign(p, p + fen_size);
    const uint64_t plies = in.varint();
    // One test covers all the header reads, since a failed read sticks. Flag bits other than the
    // known one are refused. Each ply takes at least two bytes, so a count above the body size
    // cannot be true; refusing it also bounds the reserve below.
    if (!in.ok || flags > FLAG_CHESS960 || g.result > RESULT_WHITE_WINS || g.end >= GameEnd::COUNT
        || plies > body_size)
        return fail(Status::DAMAGED, "bad game header");
    auto start = Position::from_fen(g.start_fen, g.chess960);
    if (!start.ok()) return fail(Status::DAMAGED, start.error().message);

    // Records are appended while the plies are still being checked, so every later failure cuts
    // the vector back to this size.
    const size_t records_before = records ? records->size() : 0;
    Position pos = start.value();
    int32_t score = 0;
    if (game) g.plies.reserve(plies);
    for (uint64_t i = 0; i < plies; ++i) {
        const uint64_t index = in.varint();
        // Bounded before the sum, so that no crafted difference can overflow it.
        const int64_t delta = unzigzag(in.varint());
        // Two int32 values differ by less than this, so a larger step cannot come from a real
        // score. It is mapped to INT64_MAX, which the range test below refuses.
        constexpr int64_t LARGEST_STEP = int64_t(1) << 32;  // from one int32 to any other
        const int64_t next_score =
            delta > LARGEST_STEP || delta < -LARGEST_STEP ? INT64_MAX : score + delta;
        // After a failed read the index means nothing, so no move is looked up and the ply is
        // refused.
        const Move move = in.ok ? move_at(pos, index) : NO_MOVE;
        if (!move || next_score < INT32_MIN || next_score > INT32_MAX) {
            if (records) records->resize(records_before);
            return fail(Status::DAMAGED, "bad ply " + std::to_string(i));
        }
        score = int32_t(next_score);
        const GamePly ply{move, score};
        if (game) g.plies.push_back(ply);
        // Taken before make_move, since the record describes the position in which the move was
        // chosen.
        if (records && is_training_ply(pos, ply))
            records->push_back(pack(pos, score, ply.move, g.result, uint16_t(i)));
        pos.make_move(ply.move);
    }
    // The ply count and the body length must agree exactly; bytes left over mean that one of them
    // is wrong.
    if (in.p != in.end) {
        if (records) records->resize(records_before);
        return fail(Status::DAMAGED, "bytes left over after the last ply");
    }
    offset_ += frame_size;
    if (game) *game = std::move(g);
    return Status::GAME;
}

// The same records as next gives, made from a game already in memory. The start FEN must parse and
// the moves must be legal in turn, as they are for a game that next returned; neither is checked
// here.
void expand_game(const Game& game, std::vector<PackedPosition>& records) {
    Position pos = Position::from_fen(game.start_fen, game.chess960).value();
    for (size_t i = 0; i < game.plies.size(); ++i) {
        const GamePly& ply = game.plies[i];
        if (is_training_ply(pos, ply))
            records.push_back(pack(pos, ply.score, ply.move, game.result, uint16_t(i)));
        pos.make_move(ply.move);
    }
}

// ---- Files. ----

Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{path + ": cannot read"};
    std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (in.bad()) return Error{path + ": read error"};
    // The content decides, not the name, so raw and xz files go through the same call. Data too
    // short to hold the xz magic is returned as it is.
    if (raw.size() < sizeof XZ_MAGIC
        || !std::equal(std::begin(XZ_MAGIC), std::end(XZ_MAGIC), raw.begin()))
        return raw;

    lzma_stream z = LZMA_STREAM_INIT;
    // No memory limit is set, and several xz streams joined in one file are read as one.
    if (lzma_stream_decoder(&z, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
        return Error{path + ": cannot start the xz decoder"};
    // Four times the compressed size is just a first guess, which run_xz grows; the fixed part
    // keeps it from starting too small for a tiny file.
    std::vector<uint8_t> out(raw.size() * 4 + 4096);
    const uint64_t consumed = run_xz(z, raw, out);
    if (consumed == UINT64_MAX) return out;
    return Error{path + ": damaged or truncated xz data near compressed offset "
                 + std::to_string(consumed)};
}

bool is_game_file_name(const std::string& path) {
    return path.ends_with(".vg") || path.ends_with(".vg.xz");
}

// Compresses everything in memory first, so the file is not opened, and an earlier one not cut
// short, unless compression succeeded.
bool write_xz(const std::string& path, std::span<const uint8_t> data) {
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&z, 9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64) != LZMA_OK) return false;
    std::vector<uint8_t> out(data.size() / 2 + 65536);
    if (run_xz(z, data, out) != UINT64_MAX) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose stands first so that the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

// No networks listed accepts every game. Only as many characters are compared as both texts have,
// so a full 64-digit sha256 works as well as a short prefix: its first 16 digits are compared. hex
// writes lowercase, so the given text has to be lowercase too.
bool GameFilter::accepts(const NetworkId& id) const {
    if (networks.empty()) return true;
    const std::string text = hex(id);
    return std::any_of(networks.begin(), networks.end(), [&](const std::string& prefix) {
        return text.compare(0, std::min(prefix.size(), text.size()), prefix, 0,
                            std::min(prefix.size(), text.size()))
               == 0;
    });
}

Result<FileSummary>
read_training_file(const std::string& path, const GameFilter& filter,
                   const std::function<void(std::span<const PackedPosition>)>& sink) {
    FileSummary summary;
    if (is_game_file_name(path)) {
        auto bytes = read_file_bytes(path);
        if (!bytes.ok()) return bytes.error();
        GameReader reader(bytes.value());
        std::vector<PackedPosition> records;
        Game game;
        for (;;) {
            // next appends, so the vector is emptied to give the sink the records of one game at a
            // time.
            records.clear();
            const auto status = reader.next(&game, &records);
            // Any end other than a clean one is an error here, an unfinished last game included.
            // Games before it have already gone to the sink, so a caller that needs all or nothing
            // has to discard its output.
            if (status == GameReader::Status::END) break;
            if (status != GameReader::Status::GAME) {
                // Offsets count in the data the reader saw, which for xz is the decompressed.
                const bool compressed = path.ends_with(".xz");
                return Error{path + ": " + reader.error()
                             + (compressed ? " (of the decompressed data)" : "")};
            }
            // The game is decoded before the test, since next has to step over it in any case. A
            // refused game adds nothing to the summary.
            if (!filter.accepts(game.network)) continue;
            ++summary.games;
            summary.plies += game.plies.size();
            summary.positions += records.size();
            sink(records);
        }
        return summary;
    }
    std::vector<uint8_t> bytes;
    {
        auto read = read_file_bytes(path);
        if (!read.ok()) return read.error();
        bytes = std::move(read.value());
    }
    // A partial record at the end (a run stopped while writing) is left out.
    const size_t n = bytes.size() / sizeof(PackedPosition);
    // Plain records go out in chunks of at most 65536, so 100000 records make two calls, of 65536
    // and 34464. The copy puts the bytes into real PackedPosition objects, which a cast of the
    // byte buffer would not.
    std::vector<PackedPosition> records(std::min<size_t>(n, 1 << 16));
    for (size_t done = 0; done < n;) {
        const size_t k = std::min(records.size(), n - done);
        std::memcpy(records.data(), bytes.data() + done * sizeof(PackedPosition),
                    k * sizeof(PackedPosition));
        sink(std::span(records.data(), k));
        done += k;
    }
    summary.positions = n;
    return summary;
}

// A path that is not a directory comes back as it is, even when it does not exist; the error then
// comes from whoever opens it. For a directory, the files of the manifest come first in its order,
// followed by those it does not list.
Result<std::vector<std::string>> data_files(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return std::vector<std::string>{path};
    const fs::path manifest = fs::path(path) / "MANIFEST.tsv";
    std::vector<std::string> files;
    if (fs::exists(manifest, ec)) {
        std::ifstream in(manifest);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            const std::string name = line.substr(0, line.find('\t'));
            if (name.empty()) continue;
            const std::string file = (fs::path(path) / name).string();
            // A listed file that is missing fails the whole call, so a run does not quietly go on
            // with part of the data.
            if (!fs::is_regular_file(file, ec))
                return Error{manifest.string() + " lists " + name + ", which is missing"};
            files.push_back(file);
        }
    }
    // Without a manifest, files is empty here and this loop supplies the whole list. With one, the
    // search keeps a listed file from being read twice.
    for (const std::string& f : shard_files(path))
        if (fs::path(f).filename() != "MANIFEST.tsv"
            && std::find(files.begin(), files.end(), f) == files.end())
            files.push_back(f);
    if (files.empty()) return Error{"no data files in " + path};
    return files;
}

// Two lowercase digits a byte, high half first, so 0x1F gives "1f".
std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    for (const uint8_t b : bytes) {
        s += DIGITS[b >> 4];
        s += DIGITS[b & 15];
    }
    return s;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    Sha256 h;
    h.update(data.data(), data.size());
    return h.finish();
}

Result<std::array<uint8_t, 32>> sha256_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Error{path + ": cannot read"};
    Sha256 h;
    std::vector<uint8_t> buf(1 << 16);
    // Reads 64 KiB at a time, so the size of the file does not matter for memory. A count of 0
    // means either the end or an error, which ferror tells apart once the loop is over.
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) h.update(buf.data(), n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return Error{path + ": read error"};
    return h.finish();
}

}  // namespace velmar::training
