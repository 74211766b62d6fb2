// The front end's entry after the processor check: --version, --help, the command-line
// benchmark or the UCI loop.
#pragma once

namespace velmar::uci {

// What the build knows about itself, for --version. Only main sees the generated header, so a
// new commit recompiles main.cpp alone.
struct BuildInfo {
    const char* commit;        // empty when not built from a git work tree
    const char* compiler;      // "GNU 12.2.0"
    const char* net_sha256_8;  // first 8 hex digits of the built-in network's sha256
};

int run(int argc, char** argv, const BuildInfo& build);

}  // namespace velmar::uci
