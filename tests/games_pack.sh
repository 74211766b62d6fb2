#!/bin/sh
# games_pack.sh DATAGEN GAMEFILE DEDUP: games expand into exactly the records datagen writes
# directly; a store packs into manifest-listed files without any game twice, also after a run
# was cut off inside a game and resumed; verify catches files that differ from the manifest.
set -eu
datagen=$1
gamefile=$2
dedup=$3
network=$(dirname "$0")/../data/velmar.nnue
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "$1"; exit 1; }
run() {
    "$datagen" --net "$network" --positions 300 --nodes 200 --random-plies 4 --chess960-share 0.3 \
        --endgame-share 0.2 "$@" > /dev/null
}

# The same games written both ways give the same records, byte for byte.
run --out "$dir/direct.bin" --format records --seed 5
run --out "$dir/games.vg" --seed 5
"$gamefile" expand "$dir/expanded.bin" "$dir/games.vg" > /dev/null
cmp "$dir/direct.bin" "$dir/expanded.bin" || fail "expanded games differ from datagen's records"

# A store of two runs, the second cut off inside a game.
net=$dir/store/net-0123456789ab
mkdir -p "$net"
cp "$network" "$net/network.nnue"
cp "$dir/games.vg" "$net/20261201-000000-5.vg"
run --out "$net/20261201-000100-6.vg" --seed 6
size=$(stat -c %s "$net/20261201-000100-6.vg")
head -c 50 "$dir/games.vg" >> "$net/20261201-000100-6.vg"
dest=$dir/games
"$gamefile" pack "$dir/store" "$dest" > "$dir/log1" || { cat "$dir/log1"; fail "pack failed"; }
"$gamefile" verify "$dest" > /dev/null || fail "the packed files do not verify"
[ "$(wc -l < "$dest/MANIFEST.tsv")" -eq 3 ] || fail "expected two rows in the manifest"
head -n 1 "$dest/MANIFEST.tsv" | grep -q "^file	network_sha256	games	positions	bytes	sha256$" \
    || fail "wrong manifest header"
grep -q "$(sha256sum < "$network" | cut -c1-64)" "$dest/MANIFEST.tsv" \
    || fail "the manifest does not name the network's sha256"

# Nothing new: nothing packed.
"$gamefile" pack "$dir/store" "$dest" | grep -q "packed 0 new games" || fail "packed a game twice"
[ "$(wc -l < "$dest/MANIFEST.tsv")" -eq 3 ] || fail "a second pack added rows"

# The cut run resumes: its partial game goes, new games follow and only they are packed.
"$datagen" --out "$net/20261201-000100-6.vg" --positions 600 --nodes 200 --random-plies 4 \
    --seed 7 --net "$network" | grep -q "removed a partial game" || fail "the partial game was not removed"
[ "$(stat -c %s "$net/20261201-000100-6.vg")" -gt "$size" ] || fail "nothing was appended"
"$gamefile" pack "$dir/store" "$dest" > /dev/null
"$gamefile" verify "$dest" > /dev/null || fail "the packed files do not verify after a resume"
[ "$(wc -l < "$dest/MANIFEST.tsv")" -eq 4 ] || fail "expected a third row"

# The packed games, in manifest order, are the store's games in order.
"$gamefile" expand "$dir/store.bin" "$net/20261201-000000-5.vg" "$net/20261201-000100-6.vg" > /dev/null
"$gamefile" expand "$dir/packed.bin" "$dest" > /dev/null
cmp "$dir/store.bin" "$dir/packed.bin" || fail "the packed games differ from the store's"
"$dedup" "$dir/a.bin" "$dest" > /dev/null
"$dedup" "$dir/b.bin" "$dir/packed.bin" > /dev/null
cmp "$dir/a.bin" "$dir/b.bin" || fail "dedup reads games differently from their records"

# Verify catches a changed file, an unlisted one and a missing one.
first=$(sed -n 2p "$dest/MANIFEST.tsv" | cut -f1)
cp "$dest/$first" "$dir/keep"
printf 'x' >> "$dest/$first"
if "$gamefile" verify "$dest" 2> /dev/null > /dev/null; then fail "a changed file verified"; fi
cp "$dir/keep" "$dest/$first"
cp "$dir/keep" "$dest/stray.vg.xz"
if "$gamefile" verify "$dest" 2> /dev/null > /dev/null; then fail "an unlisted file verified"; fi
rm "$dest/stray.vg.xz" "$dest/$first"
if "$gamefile" verify "$dest" 2> /dev/null > /dev/null; then fail "a missing file verified"; fi
cat "$dir/log1"
