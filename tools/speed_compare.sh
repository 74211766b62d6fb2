#!/bin/sh
# The whole speed comparison on an idle machine: builds Velmar as the README does (profile-guided)
# and once more without the profile, then prints bench nps, perft times and go depth 1 latency
# side by side with Stockfish (docs/speed.md explains the figures).
#
#   tools/speed_compare.sh [RUNS] [OTHER_ENGINE]     (defaults: 5, /usr/games/stockfish)
#
# Build folders: build (the README's) and build-plain. An existing build is brought up to date,
# not reconfigured. Set SKIP_BUILD=1 to measure the binaries as they are.
set -eu
cd "$(dirname "$0")/.."
runs=${1:-5}
other=${2:-/usr/games/stockfish}

if [ ! -x "$other" ]; then
    echo "no engine at $other (Debian: apt-get install stockfish)" >&2
    exit 1
fi
if [ "${SKIP_BUILD:-0}" != 1 ]; then
    [ -f build/CMakeCache.txt ] || cmake -B build -DCMAKE_BUILD_TYPE=Release
    start=$(date +%s)
    cmake --build build -j2 --target velmar
    echo "build: $(($(date +%s) - start)) s"
    [ -f build-plain/CMakeCache.txt ] || cmake -B build-plain -DCMAKE_BUILD_TYPE=Release -DVELMAR_PGO=OFF
    start=$(date +%s)
    cmake --build build-plain -j2 --target velmar
    echo "plain build: $(($(date +%s) - start)) s"
fi
grep -q 'VELMAR_PGO:BOOL=ON' build/CMakeCache.txt || echo "warning: build/ is not profile-guided" >&2

exec python3 tools/speed_compare.py --velmar build/velmar --plain build-plain/velmar \
    --other "$other" --runs "$runs"
