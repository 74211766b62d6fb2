// Drops repeated positions from datagen records: a position (the pieces on their squares and
// the side to move) is kept the first time it is seen, with that record's score, move and
// result. Games from a shared opening book meet the same early positions again and again, and
// a position seen many times would weigh in the training as many.
//
// Usage:
//   dedup OUT IN... (record or game files, or directories of them: a directory's files are read
//                    in the order of its MANIFEST.tsv when it has one, else in name order)
//
// The records go to a temporary file beside OUT, renamed to OUT only once every input has been
// read and written: a failed run leaves no empty or partial OUT that a training run could take
// for data, and an OUT from an earlier run stays as it was.
#include "attacks.h"
#include "games.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

using namespace velmar::training;

namespace {

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    return h;
}

// 64 bits of the position alone: at tens of millions of records a collision, which would drop
// one position too many, is a chance of about one in a hundred thousand.
uint64_t position_key(const PackedPosition& p) {
    uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, p.pieces, 8);
    std::memcpy(&hi, p.pieces + 8, 8);
    return mix(mix(mix(p.occupancy, lo), hi), p.stm);
}

std::vector<std::string> inputs(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        auto listed = data_files(argv[i]);
        // A directory that cannot be listed fails later, like a missing file.
        if (!listed.ok()) {
            files.emplace_back(argv[i]);
            continue;
        }
        files.insert(files.end(), listed.value().begin(), listed.value().end());
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    velmar::init_attacks();  // game files replay their moves
    if (argc < 3) {
        std::fprintf(stderr, "usage: dedup OUT IN... (record or game files, or directories of them)\n");
        return 2;
    }
    const std::string out_name = argv[1];
    const std::vector<std::string> files = inputs(argc, argv);
    std::error_code ec;
    for (const std::string& f : files)
        if (std::filesystem::exists(out_name, ec) && std::filesystem::equivalent(f, out_name, ec)) {
            std::fprintf(stderr, "dedup: %s is an input as well as the output\n", out_name.c_str());
            return 2;
        }
    const std::string temp_name = out_name + ".partial";
    std::FILE* out = std::fopen(temp_name.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "dedup: cannot write %s\n", temp_name.c_str());
        return 1;
    }
    const auto fail = [&](std::FILE* in) {
        if (in) std::fclose(in);
        std::fclose(out);
        std::remove(temp_name.c_str());
        return 1;
    };

    std::unordered_set<uint64_t> seen;
    uint64_t read = 0, kept = 0;
    std::vector<PackedPosition> unique;
    bool write_failed = false;
    for (const std::string& f : files) {
        const auto sink = [&](std::span<const PackedPosition> chunk) {
            unique.clear();
            for (const PackedPosition& r : chunk)
                if (seen.insert(position_key(r)).second) unique.push_back(r);
            read += chunk.size();
            kept += unique.size();
            write_failed |= std::fwrite(unique.data(), sizeof(PackedPosition), unique.size(), out)
                            != unique.size();
        };
        const auto done = read_training_file(f, GameFilter{}, sink);
        if (write_failed) {
            std::fprintf(stderr, "dedup: writing %s failed\n", temp_name.c_str());
            return fail(nullptr);
        }
        if (!done.ok()) {
            std::fprintf(stderr, "dedup: %s; %s left unchanged\n", done.error().message.c_str(),
                         out_name.c_str());
            return fail(nullptr);
        }
    }
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "dedup: writing %s failed\n", temp_name.c_str());
        std::remove(temp_name.c_str());
        return 1;
    }
    std::filesystem::rename(temp_name, out_name, ec);
    if (ec) {
        std::fprintf(stderr, "dedup: cannot rename %s to %s: %s\n", temp_name.c_str(),
                     out_name.c_str(), ec.message().c_str());
        std::remove(temp_name.c_str());
        return 1;
    }
    std::printf("dedup: %llu records read, %llu kept, %llu repeated positions dropped, in %s\n",
                (unsigned long long)read, (unsigned long long)kept,
                (unsigned long long)(read - kept), out_name.c_str());
    return 0;
}
