// A set of endgame positions whose outcome the Syzygy tables know, for measuring how well the
// engine converts won endings (and holds drawn ones) when it plays without tables.
//
// Usage:
//   endgames --syzygy DIR [--out FILE.epd] [--seed N]
//
// Pieces are placed at random until a legal position with the wanted verdict, and a distance to
// the next zeroing move long enough to take some play, turns up. White is always the side with
// more material and is to move. Each line is an EPD record with its verdict for White and the
// tables' distance to zeroing:
//
//   3N4/8/7B/6K1/k7/8/8/8 w - - id "KBNvK win 3"; c0 "win"; c1 "dtz 46";
//
// The KBPvK draws are the rook's pawn with the bishop of the wrong colour: the defending king
// reaches the corner and the tables call it a draw. Same seed, same tables, same set.
#include "../datagen/record.h"
#include "movegen.h"
#include "position.h"
#include "syzygy.h"
#include "tablebase.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace velmar;

namespace {

enum class Want { WIN, DRAW };

struct Kind {
    const char* material;  // white's pieces, 'v', black's, as the table files are named
    Want want;
    int count;
    uint32_t min_dtz;      // for wins: the fastest win's plies to zeroing at least this
    bool wrong_rook_pawn;  // KBPvK: a- or h-pawn whose bishop does not cover the promotion square
};

constexpr Kind KINDS[] = {
    {"KBNvK", Want::WIN, 10, 40, false},  {"KQvKR", Want::WIN, 10, 20, false},
    {"KRPvKR", Want::WIN, 10, 12, false}, {"KRPvKR", Want::DRAW, 5, 0, false},
    {"KBPvK", Want::DRAW, 6, 0, true},    {"KBPvK", Want::WIN, 4, 10, false},
    {"KPvK", Want::WIN, 5, 10, false},
};

// A FEN with the pieces of `material` on random squares, White to move, or nothing when the
// draw broke a rule the FEN reader does not check itself (pawns on the first or last rank).
std::optional<std::string> random_fen(std::string_view material, SplitMix64& rng,
                                      bool wrong_rook_pawn) {
    char board[64] = {};
    Color side = WHITE;
    int bishop_square = -1, pawn_square = -1;
    for (const char c : material) {
        if (c == 'v') {
            side = BLACK;
            continue;
        }
        int sq;
        do sq = int(rng.below(64));
        while (board[sq]);
        if (c == 'P' && (sq < 8 || sq >= 56)) return std::nullopt;
        board[sq] = side == WHITE ? c : char(c - 'A' + 'a');
        if (side == WHITE && c == 'B') bishop_square = sq;
        if (side == WHITE && c == 'P') pawn_square = sq;
    }
    if (wrong_rook_pawn) {
        const int file = pawn_square % 8;
        if (file != 0 && file != 7) return std::nullopt;
        const int corner = 56 + file;  // White promotes on the eighth rank
        const auto colour = [](int sq) { return (sq / 8 + sq % 8) % 2; };
        if (colour(bishop_square) == colour(corner)) return std::nullopt;
    }
    return training::placement_fen(board) + " w - - 0 1";
}

[[noreturn]] void usage(const std::string& message) {
    std::fprintf(message.empty() ? stdout : stderr,
                 "%s%susage: endgames --syzygy DIR [--out FILE.epd] [--seed N]\n", message.c_str(),
                 message.empty() ? "" : "\n");
    std::exit(message.empty() ? 0 : 2);
}

}  // namespace

int main(int argc, char** argv) {
    init_attacks();
    std::string syzygy, out_name;
    uint64_t seed = 20261218;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--help" || key == "-h") usage("");
        if (i + 1 >= argc) usage("missing value for " + key);
        const std::string value = argv[++i];
        if (key == "--syzygy")
            syzygy = value;
        else if (key == "--out")
            out_name = value;
        else if (key == "--seed")
            seed = std::strtoull(value.c_str(), nullptr, 10);
        else
            usage("unknown option " + key);
    }
    if (syzygy.empty()) usage("--syzygy is required");
    auto tables = Syzygy::load(syzygy);
    if (!tables.ok()) usage(tables.error().message);
    std::FILE* out = out_name.empty() ? stdout : std::fopen(out_name.c_str(), "w");
    if (!out) usage("cannot write " + out_name);

    SplitMix64 rng{seed};
    for (const Kind& kind : KINDS) {
        for (int made = 0, tries = 0; made < kind.count; ++tries) {
            if (tries > 10'000'000)
                usage(std::string("no positions found for ") + kind.material
                      + "; are its tables in " + syzygy + "?");
            const auto fen = random_fen(kind.material, rng, kind.wrong_rook_pawn);
            if (!fen) continue;
            auto pos = Position::from_fen(*fen);
            if (!pos.ok() || !has_legal_move(pos.value()) || pos.value().in_check()) continue;
            const auto moves = tables.value().probe_root(pos.value());
            if (!moves || moves->empty()) continue;
            uint8_t best = WDL_LOSS;
            uint32_t fastest = UINT32_MAX;
            for (const RootMove& m : *moves) best = std::max(best, m.wdl);
            for (const RootMove& m : *moves)
                if (m.wdl == best) fastest = std::min(fastest, m.dtz);
            const bool fits = kind.want == Want::WIN ? best == WDL_WIN && fastest >= kind.min_dtz
                                                     : best == WDL_DRAW;
            if (!fits) continue;
            ++made;
            const char* verdict = kind.want == Want::WIN ? "win" : "draw";
            std::fprintf(out, "%s id \"%s %s %d\"; c0 \"%s\"; c1 \"dtz %u\";\n",
                         fen->substr(0, fen->size() - 4).c_str(), kind.material, verdict, made,
                         verdict, kind.want == Want::WIN ? fastest : 0);
        }
    }
    if (out != stdout && std::fclose(out) != 0) usage("cannot write " + out_name);
    return 0;
}
