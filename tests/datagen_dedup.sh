#!/bin/sh
# datagen_dedup.sh DATAGEN DEDUP: records made twice over come out once, first seen first, and
# positions repeated inside one run go too.
set -eu
datagen=$1
dedup=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Few random plies from the start position: the games meet the same early positions.
"$datagen" --out "$dir/a.bin" --format records --positions 300 --nodes 200 --random-plies 1 \
    --seed 3 > /dev/null
"$dedup" "$dir/once.bin" "$dir/a.bin" > "$dir/log1"
mkdir "$dir/shards"
cp "$dir/a.bin" "$dir/shards/rank-0.bin"
cp "$dir/a.bin" "$dir/shards/rank-1.bin"
"$dedup" "$dir/twice.bin" "$dir/shards" > "$dir/log2"
cat "$dir/log1" "$dir/log2"
records=$(($(stat -c %s "$dir/a.bin") / 32))
kept=$(($(stat -c %s "$dir/once.bin") / 32))
[ "$kept" -lt "$records" ] || { echo "no repeated position found among $records"; exit 1; }
cmp "$dir/once.bin" "$dir/twice.bin" || { echo "a second copy changed the output"; exit 1; }
grep -q "$((2 * records)) records read, $kept kept" "$dir/log2" || { echo "wrong counts"; exit 1; }
# The output may not overwrite an input.
if "$dedup" "$dir/a.bin" "$dir/a.bin" 2> /dev/null; then echo "wrote over its input"; exit 1; fi
cmp -s "$dir/a.bin" "$dir/shards/rank-0.bin" || { echo "the input was damaged"; exit 1; }
# A missing input fails the run and leaves nothing behind: no new output, no temporary file, and
# an output from an earlier run as it was.
if "$dedup" "$dir/new.bin" "$dir/a.bin" "$dir/missing.bin" 2> /dev/null; then
    echo "succeeded with a missing input"; exit 1
fi
[ ! -e "$dir/new.bin" ] || { echo "left an output after a failed run"; exit 1; }
cp "$dir/once.bin" "$dir/kept.bin"
if "$dedup" "$dir/once.bin" "$dir/a.bin" "$dir/missing.bin" 2> /dev/null; then
    echo "succeeded with a missing input"; exit 1
fi
cmp -s "$dir/once.bin" "$dir/kept.bin" || { echo "a failed run changed the earlier output"; exit 1; }
leftover=$(find "$dir" -name '*.partial')
[ -z "$leftover" ] || { echo "left $leftover behind"; exit 1; }
