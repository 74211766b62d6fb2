// Kept training games (games.h), read as they come: nothing may crash, every game a reader
// accepts must replay into exactly the records the reader gave for it, and a game accepted must
// encode again. A CRC guards each frame, so a fuzzer's mutations mostly meet the checksum; the
// input is therefore also read with each frame's checksum recomputed first, which lets the
// mutations reach the header and ply decoding behind it.
#include "../datagen/games.h"
#include "fuzz_util.h"

#include <cstring>
#include <lzma.h>
#include <vector>

using namespace velmar;
using namespace velmar::training;

namespace {

void read_all(std::span<const uint8_t> bytes) {
    GameReader reader(bytes);
    Game game;
    std::vector<PackedPosition> records, expected;
    for (;;) {
        records.clear();
        const auto status = reader.next(&game, &records);
        if (status != GameReader::Status::GAME) {
            fuzz::check(status == GameReader::Status::END || !reader.error().empty(),
                        "a failed read without a message");
            return;
        }
        expected.clear();
        expand_game(game, expected);
        fuzz::check(records.size() == expected.size()
                        && (records.empty()
                            || std::memcmp(records.data(), expected.data(),
                                           records.size() * sizeof records[0])
                                   == 0),
                    "a game's records differ from its replay");
        std::vector<uint8_t> again;
        fuzz::check(encode_game(game, again).ok(), "an accepted game does not encode");
    }
}

// The same bytes with every length-delimited frame's checksum made right.
std::vector<uint8_t> with_checksums(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    for (size_t at = 0; at + 7 <= out.size();) {
        uint32_t length = 0;
        std::memcpy(&length, out.data() + at + 3, 4);
        const size_t end = at + 7 + size_t(length);
        if (length > MAX_GAME_BODY || end + 4 > out.size()) break;
        const uint32_t crc = lzma_crc32(out.data() + at, end - at, 0);
        for (int i = 0; i < 4; ++i) out[end + i] = uint8_t(crc >> (8 * i));
        at = end + 4;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    const std::span<const uint8_t> bytes(data, size);
    read_all(bytes);
    read_all(with_checksums(bytes));
    return 0;
}
