// Game files (games.h): expand them into training records, look inside, pack a generator's
// store into the repository, and check what the repository holds.
//
//   gamefile expand OUT.bin IN... [--network HEX]  the 32-byte records of every input
//   gamefile info IN...                            games, positions and how the games ended
//   gamefile pack STORE DEST                       new whole games of STORE into DEST
//   gamefile verify DEST                           DEST/MANIFEST.tsv against the files
//
// An input is a file (games, raw or xz, or 32-byte records) or a directory of them, read in the
// order of its MANIFEST.tsv when it has one. The store is a tree STORE/net-<sha>/ of shards
// <run>.vg, each written by one datagen run, with the network that played as network.nnue. Pack
// writes DEST/<sha12>_<run>_g<first>-<last>.vg.xz, files of at most 25 MB, and a MANIFEST.tsv
// row for each; the manifest's ranges say which games of a run are packed, so a game is never
// packed twice and a shard still being written is packed up to its last whole game.
#include "games.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace velmar;
using namespace velmar::training;
namespace fs = std::filesystem;

namespace {

// The limit applies to the compressed file. write_packed lets a single game exceed it, since a
// game is the smallest unit it can write.
constexpr uint64_t MAX_PACKED_BYTES = 25'000'000;
constexpr const char* MANIFEST_HEADER = "file\tnetwork_sha256\tgames\tpositions\tbytes\tsha256";

// Prints the usage text and ends the process. An empty message is a request for help and goes to
// stdout with status 0; any other message goes to stderr with status 2. Since it does not return,
// callers also use it for fatal input errors and then go on to use a value that must be good.
[[noreturn]] void usage(const std::string& message) {
    std::fprintf(message.empty() ? stdout : stderr,
                 "%s%susage: gamefile expand OUT.bin IN... [--network HEX]\n"
                 "       gamefile info IN...\n"
                 "       gamefile pack STORE DEST\n"
                 "       gamefile verify DEST\n",
                 message.c_str(), message.empty() ? "" : "\n");
    std::exit(message.empty() ? 0 : 2);
}

// Keeps the order of the command line and, within a directory, the order data_files gives. A path
// given twice is read twice. The first path that cannot be listed ends the program through usage.
std::vector<std::string> expand_inputs(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const std::string& p : paths) {
        auto listed = data_files(p);
        if (!listed.ok()) usage(listed.error().message);
        files.insert(files.end(), listed.value().begin(), listed.value().end());
    }
    return files;
}

// Streams every input through read_training_file into OUT.partial and renames it to OUT after the
// last input, so a read or write error leaves an earlier OUT as it was. --network may be given
// several times and anywhere among the paths; a game is kept when one of the prefixes matches.
int expand(const std::vector<std::string>& args) {
    GameFilter filter;
    std::vector<std::string> paths;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--network") {
            // The value must exist before ++i steps onto it, or a trailing --network would read
            // past the arguments.
            if (i + 1 >= args.size()) usage("missing value for --network");
            filter.networks.push_back(args[++i]);
        } else
            paths.push_back(args[i]);
    }
    // The first path is the output and the rest are inputs, so two is the least that makes sense.
    if (paths.size() < 2) usage("expand needs OUT and at least one input");
    const std::string out_name = paths[0];
    const std::string temp = out_name + ".partial";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) usage("cannot write " + temp);
    const auto start = std::chrono::steady_clock::now();
    FileSummary total;
    bool write_failed = false;
    for (const std::string& f : expand_inputs({paths.begin() + 1, paths.end()})) {
        auto read = read_training_file(f, filter, [&](std::span<const PackedPosition> r) {
            // The sink returns nothing, so a failed write is remembered here and looked at once
            // the file has been read. The |= keeps an early failure even when later writes
            // succeed. A game without training positions gives an empty span: 0 records asked, 0
            // written, no failure.
            write_failed |= std::fwrite(r.data(), sizeof r[0], r.size(), out) != r.size();
        });
        // The read error is reported when there is one; otherwise the failure was in writing.
        // Either way the partial output is closed and removed, since it may already hold records
        // of earlier games.
        if (!read.ok() || write_failed) {
            std::fprintf(stderr, "gamefile: %s; %s left unchanged\n",
                         read.ok() ? ("writing " + temp + " failed").c_str()
                                   : read.error().message.c_str(),
                         out_name.c_str());
            std::fclose(out);
            std::remove(temp.c_str());
            return 1;
        }
        total.games += read.value().games;
        total.positions += read.value().positions;
    }
    // Buffered data may reach the disk only at fclose, so its result decides whether the file is
    // complete. The || skips the rename when closing failed, which keeps a short file from
    // replacing OUT.
    if (std::fclose(out) != 0 || (std::rename(temp.c_str(), out_name.c_str()) != 0)) {
        std::fprintf(stderr, "gamefile: cannot write %s\n", out_name.c_str());
        std::remove(temp.c_str());
        return 1;
    }
    // The time covers reading, decoding and writing. The floor of 1e-9 seconds below keeps the
    // rate from dividing by zero.
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("gamefile: %llu positions from %llu games in %s (%.2f s, %.0f positions/s)\n",
                (unsigned long long)total.positions, (unsigned long long)total.games,
                out_name.c_str(), secs, double(total.positions) / std::max(secs, 1e-9));
    return 0;
}

// Reports each input and then the sum of all. Game files are fully decoded, moves included, so a
// damaged game is found here and ends the command with status 1. For files of plain records the
// count comes from the file size alone.
int info(const std::vector<std::string>& args) {
    if (args.empty()) usage("info needs at least one input");
    FileSummary total;
    uint64_t bytes_total = 0;
    // Counts of games by how they ended and by network, over all inputs together. Being ordered
    // maps, they print in name order whatever the order of the files.
    std::map<std::string, uint64_t> ends, networks;
    for (const std::string& f : expand_inputs(args)) {
        std::error_code ec;
        // This is the size on disk, so for an xz file the bytes a position printed below are
        // compressed bytes.
        const uint64_t bytes = fs::file_size(f, ec);
        FileSummary file;
        if (is_game_file_name(f)) {
            auto data = read_file_bytes(f);
            if (!data.ok()) usage(data.error().message);
            GameReader reader(data.value());
            // The reader appends to this vector and nothing clears it between games, so after the
            // loop its size is the number of training positions in the whole file.
            std::vector<PackedPosition> records;
            Game game;
            GameReader::Status status;
            while ((status = reader.next(&game, &records)) == GameReader::Status::GAME) {
                // Plies and positions differ: every move counts as a ply, but only those that pass
                // is_training_ply become positions.
                ++file.games;
                file.plies += game.plies.size();
                ++ends[game_end_name(game.end)];
                ++networks[hex(game.network)];
            }
            // A shard still being written ends inside a game; that game is not counted yet.
            if (status == GameReader::Status::TORN)
                std::printf("%s: %zu bytes at the end are an unfinished game\n", f.c_str(),
                            data.value().size() - reader.offset());
            else if (status != GameReader::Status::END) {
                std::fprintf(stderr, "gamefile: %s: %s\n", f.c_str(), reader.error().c_str());
                return 1;
            }
            file.positions = records.size();
        } else
            file.positions = bytes / sizeof(PackedPosition);
        std::printf("%s: %llu games, %llu plies, %llu positions, %llu bytes (%.2f bytes a "
                    "position)\n",
                    f.c_str(), (unsigned long long)file.games, (unsigned long long)file.plies,
                    (unsigned long long)file.positions, (unsigned long long)bytes,
                    file.positions ? double(bytes) / double(file.positions) : 0.0);
        total.games += file.games;
        total.plies += file.plies;
        total.positions += file.positions;
        bytes_total += bytes;
    }
    std::printf("total: %llu games, %llu plies, %llu positions, %llu bytes (%.2f bytes a "
                "position)\n",
                (unsigned long long)total.games, (unsigned long long)total.plies,
                (unsigned long long)total.positions, (unsigned long long)bytes_total,
                total.positions ? double(bytes_total) / double(total.positions) : 0.0);
    for (const auto& [name, n] : ends)
        std::printf("  ended by %s: %llu\n", name.c_str(), (unsigned long long)n);
    for (const auto& [name, n] : networks)
        std::printf("  network %s: %llu games\n", name.c_str(), (unsigned long long)n);
    return 0;
}

struct ManifestRow {
    std::string file, network;
    uint64_t games = 0, positions = 0, bytes = 0;
    std::string sha256;
};

// A manifest that cannot be opened gives no rows and no error, which lets pack start on a new
// directory. A wrong header or a malformed row fails the whole read, so neither pack nor verify
// works from part of a manifest.
Result<std::vector<ManifestRow>> read_manifest(const std::string& dest) {
    const std::string path = (fs::path(dest) / "MANIFEST.tsv").string();
    std::vector<ManifestRow> rows;
    std::ifstream in(path);
    if (!in) return rows;
    std::string line;
    // The header must match to the byte, so a file with other columns or another order is refused
    // rather than misread.
    if (!std::getline(in, line) || line != MANIFEST_HEADER)
        return Error{path + ": the first line is not the header " + MANIFEST_HEADER};
    for (int number = 2; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        ManifestRow r;
        std::string games, positions, bytes;
        // The first five fields end at a tab and the last takes the rest of the line. A name with
        // a slash is refused, because packed files lie directly in DEST and the name is joined to
        // that path.
        if (!std::getline(fields, r.file, '\t') || !std::getline(fields, r.network, '\t')
            || !std::getline(fields, games, '\t') || !std::getline(fields, positions, '\t')
            || !std::getline(fields, bytes, '\t') || !std::getline(fields, r.sha256)
            || r.file.find('/') != std::string::npos)
            return Error{path + ": line " + std::to_string(number) + " is not a row"};
        // Text that is not a number reads as 0. For the games column verify then reports a
        // difference, since a name's range holds at least one game.
        r.games = std::strtoull(games.c_str(), nullptr, 10);
        r.positions = std::strtoull(positions.c_str(), nullptr, 10);
        r.bytes = std::strtoull(bytes.c_str(), nullptr, 10);
        rows.push_back(r);
    }
    return rows;
}

// "<sha12>_<run>_g<first>-<last>.vg.xz": the run and its game range, or false.
bool parse_packed_name(const std::string& name, std::string& run, uint64_t& first, uint64_t& last) {
    // The range starts at the last "_g", so a run name may contain "_g" itself:
    // "ab12_x_g1_g000000-000041.vg.xz" gives run "ab12_x_g1", first 0 and last 41. There must be
    // an earlier underscore too, the one between the network part and the run.
    const size_t a = name.find('_'), b = name.rfind("_g");
    if (a == std::string::npos || b == std::string::npos || b <= a) return false;
    run = name.substr(0, b);
    char* end = nullptr;
    // Base 10 is given outright, so the leading zeros of 000041 do not turn it into an octal
    // number. Parsing stops at the first character that is no digit, which must be the dash.
    first = std::strtoull(name.c_str() + b + 2, &end, 10);
    if (*end != '-') return false;
    last = std::strtoull(end + 1, &end, 10);
    // Comparing the whole rest of the name refuses anything after the extension. The range is
    // inclusive, so first may equal last for a file of one game.
    return std::string(end) == ".vg.xz" && first <= last;
}

// One whole game in a shard: where its bytes lie, from the magic to the checksum, and how many
// training positions it yields. A game's index in the vector is its number within the run.
struct Frame {
    size_t offset, size;
    uint64_t positions;
};

// Compresses frames [begin, end) of a shard into one file no larger than the limit, halving the
// range until it fits; returns how many frames went in.
Result<size_t> write_packed(const std::string& path, const std::vector<uint8_t>& shard,
                            const std::vector<Frame>& frames, size_t begin, size_t end) {
    // Each try overwrites the file of the one before. If 1000 games take 60 MB and 500 take 30 MB,
    // the third try with 250 games at 15 MB fits and 250 is returned; the caller goes on from
    // there. Halving rounds up, so 5 goes to 3, 2 and 1, and the n == 1 test below is what ends
    // the loop, as 1 would halve to 1 again.
    for (size_t n = end - begin; n > 0; n = (n + 1) / 2) {
        // Frames follow one another without gaps, so one slice of the shard covers them all,
        // headers and checksums included. Unpacked, the file reads just like a shard.
        const size_t from = frames[begin].offset;
        const size_t to = frames[begin + n - 1].offset + frames[begin + n - 1].size;
        if (!write_xz(path, std::span(shard.data() + from, to - from)))
            return Error{"cannot write " + path};
        std::error_code ec;
        if (fs::file_size(path, ec) <= MAX_PACKED_BYTES || n == 1) return n;
    }
    return Error{"nothing to pack"};
}

// Works out from the manifest how many games of each run are done, then packs what follows them,
// shard by shard. Running it again is cheap in output: a run with no new whole games adds nothing.
// Most problems are counted and the next shard is tried, so one bad shard does not hold up the
// rest.
int pack(const std::vector<std::string>& args) {
    if (args.size() != 2) usage("pack needs STORE and DEST");
    const std::string store = args[0], dest = args[1];
    std::error_code ec;
    fs::create_directories(dest, ec);
    auto manifest = read_manifest(dest);
    if (!manifest.ok()) usage(manifest.error().message);
    std::map<std::string, uint64_t> packed;  // games of each run already in DEST
    for (const ManifestRow& r : manifest.value()) {
        std::string run;
        uint64_t first, last;
        // Games are numbered from 0 and the range is inclusive, so a file ending in 000041 means
        // 42 games are done and the next to pack is number 42. The maximum makes the order of the
        // rows irrelevant.
        if (parse_packed_name(r.file, run, first, last))
            packed[run] = std::max(packed[run], last + 1);
    }
    const std::string manifest_path = (fs::path(dest) / "MANIFEST.tsv").string();
    // The header is written only when there is no manifest yet; later rows are appended, and
    // existing ones are not rewritten.
    if (!fs::exists(manifest_path, ec)) {
        std::ofstream header(manifest_path);
        header << MANIFEST_HEADER << '\n';
        if (!header) usage("cannot write " + manifest_path);
    }

    std::vector<std::string> net_dirs;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (const auto& entry : fs::directory_iterator(store, ec))
        if (entry.is_directory() && entry.path().filename().string().rfind("net-", 0) == 0)
            net_dirs.push_back(entry.path().string());
    // Directory iteration has no set order; sorting makes the order of new manifest rows
    // repeatable.
    std::sort(net_dirs.begin(), net_dirs.end());
    int failures = 0;
    uint64_t new_games = 0, new_positions = 0, new_bytes = 0;
    for (const std::string& dir : net_dirs) {
        const std::string net_file = (fs::path(dir) / "network.nnue").string();
        // A missing network file is not an error here. The result is looked at below, where the
        // network column falls back to the identity stored in the games.
        auto digest = sha256_file(net_file);
        for (const std::string& shard_path : shard_files(dir)) {
            // extension() gives the last suffix only, so a name ending in .vg.xz counts as .xz and
            // is skipped.
            if (fs::path(shard_path).extension() != ".vg") continue;
            auto data = read_file_bytes(shard_path);
            if (!data.ok()) {
                std::fprintf(stderr, "gamefile: %s\n", data.error().message.c_str());
                ++failures;
                continue;
            }
            const std::vector<uint8_t>& bytes = data.value();
            GameReader reader(bytes);
            std::vector<Frame> frames;
            std::vector<PackedPosition> records;
            Game game;
            GameReader::Status status;
            std::string network_hex;
            // `at` is where the current game starts and reader.offset() is where it ended, so
            // their difference is the frame's size. With the first game 300 bytes long, the frames
            // begin {0, 300}, {300, ...}. The records are cleared after each game, so their count
            // belongs to that game alone.
            for (size_t at = 0; (status = reader.next(&game, &records)) == GameReader::Status::GAME;
                 at = reader.offset()) {
                frames.push_back({at, reader.offset() - at, records.size()});
                records.clear();
                if (network_hex.empty()) network_hex = hex(game.network);
            }
            // Damage counts as a failure, while an unfinished last game does not: that shard may
            // still be growing. In both cases the whole games before the stop are in frames and
            // are packed; an unfinished one is picked up by a later run once complete.
            if (status == GameReader::Status::DAMAGED) {
                std::fprintf(stderr, "gamefile: %s: %s; its games from there on are not packed\n",
                             shard_path.c_str(), reader.error().c_str());
                ++failures;
            }
            // Drops the four characters of "net-". The rest goes in front of the shard's stem,
            // which keeps runs of the same name under different networks apart.
            const std::string sha12 = fs::path(dir).filename().string().substr(4);
            const std::string run = sha12 + "_" + fs::path(shard_path).stem().string();
            // verify compares just the first 16 digits with the games, so the full sha256 and the
            // short form both pass there.
            const std::string network =
                digest.ok() ? hex(digest.value()) : network_hex;  // the prefix, without the file
            // A run not seen before starts at 0, the value operator[] inserts. When all whole
            // games are packed already, begin is at or past frames.size() and the loop does not
            // start.
            for (size_t begin = packed[run]; begin < frames.size();) {
                char range[48];
                // The temporary file lies in DEST itself, so the rename below stays within one
                // file system and no half-written file carries a final name.
                const std::string partial = (fs::path(dest) / ".packing.partial").string();
                auto written = write_packed(partial, bytes, frames, begin, frames.size());
                if (!written.ok()) {
                    std::fprintf(stderr, "gamefile: %s\n", written.error().message.c_str());
                    ++failures;
                    break;
                }
                const size_t end = begin + written.value();
                // The name holds the inclusive range, hence end - 1: begin 0 and end 42 give
                // _g000000-000041. The next pack reads its starting point back from this name
                // through parse_packed_name, so both must keep the same format.
                std::snprintf(range, sizeof range, "_g%06zu-%06zu.vg.xz", begin, end - 1);
                const std::string name = run + range;
                const std::string final_path = (fs::path(dest) / name).string();
                auto file_digest = sha256_file(partial);
                const uint64_t size = fs::file_size(partial, ec);
                uint64_t positions = 0;
                for (size_t i = begin; i < end; ++i) positions += frames[i].positions;
                fs::rename(partial, final_path, ec);
                if (ec || !file_digest.ok()) {
                    std::fprintf(stderr, "gamefile: cannot write %s\n", final_path.c_str());
                    ++failures;
                    break;
                }
                // The row is added after the rename, so the manifest does not name a file that is
                // not yet in place. Opening and closing it for each file keeps the rows of
                // finished files if the run is stopped later.
                std::ofstream row(manifest_path, std::ios::app);
                row << name << '\t' << network << '\t' << (end - begin) << '\t' << positions << '\t'
                    << size << '\t' << hex(file_digest.value()) << '\n';
                // Closing flushes the row, so the test that follows also catches a write error
                // that shows up only then.
                row.close();
                if (!row) {
                    std::fprintf(stderr, "gamefile: cannot append to %s\n", manifest_path.c_str());
                    // Ends the command at once instead of counting a failure, because the manifest
                    // is the record from which later runs learn what is packed.
                    return 1;
                }
                std::printf("gamefile: %s: %zu games, %llu positions, %llu bytes\n", name.c_str(),
                            end - begin, (unsigned long long)positions, (unsigned long long)size);
                new_games += end - begin;
                new_positions += positions;
                new_bytes += size;
                // The map and the loop variable move together, so the next file starts with the
                // game after the last one written.
                packed[run] = end;
                begin = end;
            }
        }
    }
    std::printf("gamefile: packed %llu new games, %llu positions, %llu bytes (%.2f bytes a "
                "position) into %s\n",
                (unsigned long long)new_games, (unsigned long long)new_positions,
                (unsigned long long)new_bytes,
                new_positions ? double(new_bytes) / double(new_positions) : 0.0, dest.c_str());
    // Status 1 says that something was left out, although other files may have been packed and
    // listed.
    return failures ? 1 : 0;
}

// Checks the manifest against the files and the files against the manifest, decoding every game on
// the way. A fault is printed and counted and the check goes on, so one run shows as many problems
// as it can reach.
int verify(const std::vector<std::string>& args) {
    if (args.size() != 1) usage("verify needs DEST");
    const std::string dest = args[0];
    auto manifest = read_manifest(dest);
    if (!manifest.ok()) usage(manifest.error().message);
    int faults = 0;
    const auto fault = [&](const std::string& what) {
        std::fprintf(stderr, "gamefile: %s\n", what.c_str());
        ++faults;
    };
    std::set<std::string> listed;
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> ranges;
    FileSummary total;
    uint64_t total_bytes = 0;
    for (const ManifestRow& r : manifest.value()) {
        const std::string path = (fs::path(dest) / r.file).string();
        // A repeated row is still checked in full, and its equal range is reported again by the
        // overlap test below.
        if (!listed.insert(r.file).second) fault(r.file + " is listed twice");
        std::string run;
        uint64_t first, last;
        if (!parse_packed_name(r.file, run, first, last)) {
            fault(r.file + ": not a packed file's name");
            continue;
        }
        // The range is inclusive, so 0 to 41 must go with 42 games.
        if (last - first + 1 != r.games) fault(r.file + ": the name's range and the games differ");
        // Entered before the file is opened, so a missing file still takes part in the search for
        // overlapping ranges.
        ranges[run].push_back({first, last});
        std::error_code ec;
        const uint64_t size = fs::file_size(path, ec);
        if (ec) {
            fault(r.file + " is missing");
            continue;
        }
        if (size != r.bytes)
            fault(r.file + ": " + std::to_string(size) + " bytes, listed "
                  + std::to_string(r.bytes));
        // The digest is over the bytes on disk, as pack computed it. Reading the file again below
        // decompresses it, which lets the games themselves be checked even when the digest
        // differs.
        auto digest = sha256_file(path);
        if (!digest.ok() || hex(digest.value()) != r.sha256) fault(r.file + ": sha256 differs");
        auto data = read_file_bytes(path);
        if (!data.ok()) {
            fault(data.error().message);
            continue;
        }
        GameReader reader(data.value());
        std::vector<PackedPosition> records;
        Game game;
        uint64_t games = 0;
        GameReader::Status status;
        while ((status = reader.next(&game, &records)) == GameReader::Status::GAME) {
            ++games;
            // A game stores the network's identity as 8 bytes, 16 hex digits, so only that much of
            // the listed sha256 can be compared.
            if (r.network.compare(0, 16, hex(game.network)) != 0)
                fault(r.file + ": a game of network " + hex(game.network) + " under " + r.network);
        }
        // Packed files are cut at game boundaries, so an unfinished game at the end is a fault
        // here, unlike in a shard that is still being written.
        if (status != GameReader::Status::END) fault(path + ": " + reader.error());
        if (games != r.games || records.size() != r.positions)
            fault(r.file + ": " + std::to_string(games) + " games and "
                  + std::to_string(records.size()) + " positions, listed " + std::to_string(r.games)
                  + " and " + std::to_string(r.positions));
        total.games += games;
        total.positions += records.size();
        total_bytes += size;
    }
    // Once sorted by first game, any overlap shows between some pair of neighbours, so comparing
    // each range with the one before is enough. For example 0-41 followed by 41-60 shares game 41
    // and is reported, while 42-60 is not.
    for (auto& [run, list] : ranges) {
        std::sort(list.begin(), list.end());
        for (size_t i = 1; i < list.size(); ++i)
            if (list[i].first <= list[i - 1].second)
                fault("games of run " + run + " are packed twice");
    }
    std::error_code ec;
    // The other direction: anything in DEST without a row is reported, including a
    // .packing.partial left by a pack that was stopped.
    for (const auto& entry : fs::directory_iterator(dest, ec)) {
        const std::string name = entry.path().filename().string();
        if (name != "MANIFEST.tsv" && !listed.count(name)) fault(name + " is not in the manifest");
    }
    std::printf("gamefile: %s: %zu files, %llu games, %llu positions, %llu bytes (%.2f bytes a "
                "position), %s\n",
                dest.c_str(), listed.size(), (unsigned long long)total.games,
                (unsigned long long)total.positions, (unsigned long long)total_bytes,
                total.positions ? double(total_bytes) / double(total.positions) : 0.0,
                faults ? "FAULTS" : "all as listed");
    return faults ? 1 : 0;
}

}  // namespace

// The attack tables are set up before any verb runs, because reading a game file replays its moves
// on a board.
int main(int argc, char** argv) {
    init_attacks();
    if (argc < 2) usage("");
    const std::string verb = argv[1];
    // The argument count was checked above, so argv + 2 is at most the end of the array and a verb
    // without arguments gets an empty list.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "--help" || verb == "-h") usage("");
    if (verb == "expand") return expand(args);
    if (verb == "info") return info(args);
    if (verb == "pack") return pack(args);
    if (verb == "verify") return verify(args);
    // Needs no return after it, since usage ends the process.
    usage("unknown verb " + verb);
}
