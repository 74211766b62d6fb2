// Syzygy tablebases behind the core's Tablebase interface. The tables themselves are the
// prober's process-wide state (prober/tbprobe.h): `load` replaces it, `unload` empties it, and
// a Syzygy value only records how many pieces the loaded set covers. Loading, unloading and
// root probes hold fathom_lock(); WDL probes run lock-free on any number of threads.
#pragma once

#include "tablebase.h"
#include "types.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// Guards the prober's global state: held for the whole of every load, unload and root probe.
// Made on first use: a global mutex has a constructor on Windows, and no code built for the
// program's level may run before the processor check.
std::mutex& fathom_lock();

class Syzygy final : public Tablebase {
public:
    // Registers the tables in the directories of `path` (separated by ';', and except on
    // Windows also by ':'), replacing whatever was loaded. Errors: "path contains a NUL byte",
    // "Fathom could not initialise tablebases at " + quoted path, "no Syzygy tables found in " +
    // quoted path. `notes`, when given, receives the lines the user should see whatever the
    // outcome, such as "Incomplete tablebase file KQvK.rtbw".
    static Result<Syzygy> load(std::string_view path, std::vector<std::string>* notes = nullptr);
    // Frees every table and mapping. No probe may run meanwhile.
    static void unload();

    uint32_t max_pieces() const override { return max_pieces_; }
    uint8_t probe_wdl(const Position& pos) const override;
    std::optional<std::vector<RootMove>> probe_root(const Position& pos) const override;
    // One stat per mapped file, under fathom_lock() (prober's tb_check_files).
    void check_files() const override;

private:
    explicit Syzygy(uint32_t max_pieces) : max_pieces_(max_pieces) {}
    uint32_t max_pieces_;
};

// `text` as a double-quoted literal: backslashes and quotes escaped, then control characters
// and bytes that form no UTF-8 character as \xNN, as printable (types.h) writes them.
std::string quoted(std::string_view text);

}  // namespace velmar
