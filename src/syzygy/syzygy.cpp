/*
 * Turns a Position into the bitboards the prober takes and turns its packed answers back into the
 * engine's own values. Loading fills the prober's process-wide tables and yields a Syzygy holding
 * the largest piece count, which both probes then use to reject positions before any table is
 * touched. A WDL probe passes on a single result, while a root probe also matches each answer to a
 * generated legal move and gives up entirely on a mismatch.
 */
#include "syzygy.h"

#include "movegen.h"
#include "prober/tbprobe.h"

namespace velmar {

std::mutex& fathom_lock() {
    static std::mutex instance;
    return instance;
}

namespace {

struct ProbeSets {
    uint64_t white, black, kings, queens, rooks, bishops, knights, pawns;
    unsigned ep;
    bool white_to_move;
};

ProbeSets probe_sets(const Position& pos) {
    return {pos.by_color(WHITE),
            pos.by_color(BLACK),
            pos.by_type(KING),
            pos.by_type(QUEEN),
            pos.by_type(ROOK),
            pos.by_type(BISHOP),
            pos.by_type(KNIGHT),
            pos.by_type(PAWN),
            pos.en_passant() == SQ_NONE ? 0u : unsigned(pos.en_passant()),
            pos.side_to_move() == WHITE};
}

// Prober promotion codes (1 queen .. 4 knight) as piece types; 0 for no promotion.
PieceType promoted_type(unsigned code) {
    // Relies on PieceType running from knight 1 to queen 4: code 1 gives 4, code 4 gives 1. Code 0
    // would give 5, so callers must rule out "no promotion" first.
    return PieceType(5 - code);
}

}  // namespace

// The same escaping as every other echo of outside text (printable, in types.h), inside the
// quotes of a string literal: backslashes and quotes escaped first, so the \xNN escapes that
// printable writes for control characters (C0 and C1) and stray bytes stay unambiguous.
std::string quoted(std::string_view text) {
    std::string literal;
    for (char c : text) {
        if (c == '"' || c == '\\') literal += '\\';
        literal += c;
    }
    return "\"" + printable(literal) + "\"";
}

Result<Syzygy> Syzygy::load(std::string_view path, std::vector<std::string>* notes) {
    if (notes) notes->clear();
    // Checked before tb_init, so this error leaves the tables already loaded in place.
    if (path.find('\0') != std::string_view::npos) return Error{"path contains a NUL byte"};
    unsigned largest;
    {
        std::lock_guard lock(fathom_lock());
        const bool initialised = syzygy::tb_init(path);
        if (notes) *notes = syzygy::tb_notes();
        if (!initialised) return Error{"Fathom could not initialise tablebases at " + quoted(path)};
        // Copied while the lock is held, since another load could change the global as soon as it
        // is released.
        largest = syzygy::TB_LARGEST;
    }
    if (largest == 0) return Error{"no Syzygy tables found in " + quoted(path)};
    return Syzygy(largest);
}

void Syzygy::unload() {
    std::lock_guard lock(fathom_lock());
    syzygy::tb_init("");
}

void Syzygy::check_files() const {
    std::lock_guard lock(fathom_lock());
    syzygy::tb_check_files();
}

uint8_t Syzygy::probe_wdl(const Position& pos) const {
    // WDL tables hold no castling rights and assume a fresh fifty-move count, so other positions
    // get no answer.
    if (pos.halfmove_clock() != 0 || pos.castling() != 0) return WDL_NONE;
    if (unsigned(popcount(pos.pieces())) > max_pieces_) return WDL_NONE;
    const ProbeSets s = probe_sets(pos);
    unsigned r = syzygy::tb_probe_wdl_impl(s.white, s.black, s.kings, s.queens, s.rooks, s.bishops,
                                           s.knights, s.pawns, s.ep, s.white_to_move);
    return r == syzygy::TB_RESULT_FAILED ? WDL_NONE : uint8_t(r);
}

std::optional<std::vector<RootMove>> Syzygy::probe_root(const Position& pos) const {
    if (pos.castling() != 0 || unsigned(popcount(pos.pieces())) > max_pieces_) return std::nullopt;
    unsigned results[syzygy::TB_MAX_ROOT_RESULTS];
    // The reading loop below stops at the first TB_RESULT_FAILED, so unwritten slots must already
    // hold it.
    std::fill(std::begin(results), std::end(results), syzygy::TB_RESULT_FAILED);
    const ProbeSets s = probe_sets(pos);
    unsigned r;
    {
        std::lock_guard lock(fathom_lock());
        r = syzygy::tb_probe_root_impl(s.white, s.black, s.kings, s.queens, s.rooks, s.bishops,
                                       s.knights, s.pawns, pos.halfmove_clock(), s.ep,
                                       s.white_to_move, results);
    }
    if (r == syzygy::TB_RESULT_FAILED) return std::nullopt;

    MoveList legal;
    generate_all(pos, legal);
    std::vector<RootMove> root_moves;
    for (unsigned entry : results) {
        if (entry == syzygy::TB_RESULT_FAILED) break;
        const unsigned from = syzygy::tb_result_from(entry), to = syzygy::tb_result_to(entry);
        const unsigned promotes = syzygy::tb_result_promotes(entry);
        Move match = NO_MOVE;
        for (Move m : legal) {
            if (m.from() != from || m.to() != to) continue;
            // Four promotions can share the same from and to squares, so the piece must match too.
            if (promotes == 0 ? !m.is_promotion()
                              : m.is_promotion() && m.promoted() == promoted_type(promotes)) {
                match = m;
                break;
            }
        }
        if (match.is_null()) return std::nullopt;
        const unsigned wdl = syzygy::tb_result_wdl(entry);
        root_moves.push_back({syzygy::tb_result_dtz(entry), match, uint8_t(wdl > 4 ? 4 : wdl)});
    }
    // A partial list could hide the best move: 19 entries for 20 legal moves yield nothing.
    if (int(root_moves.size()) != legal.size()) return std::nullopt;
    return root_moves;
}

}  // namespace velmar
