#!/usr/bin/env bash
# How many of the endgame set's positions the engine converts (wins) or holds (draws) without
# tables: every position played twice at a clock, Velmar taking each side once, against OPPONENT
# (default: itself), with no adjudication, so that games end by the rules alone. A won
# position counts as converted when Velmar, with the stronger side, wins it; a drawn one as held
# when Velmar, with the weaker side, does not lose it.
#
#   tools/endgames/play.sh ENGINE SET.epd [OPPONENT_CMD] [OUTDIR]
#
# Make the set with build/tools/endgames/endgames --syzygy DIR --out SET.epd. TC (default
# 10+0.1) and FASTCHESS (default: fastchess on PATH) change the clock and the match manager.
# Run it under `tools/selfplay quiet` on an otherwise idle machine: it plays at a clock.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
engine=$1 set=$2 opponent=${3:-$1} outdir=${4:-.}
fastchess=${FASTCHESS:-fastchess}
positions=$(grep -c . "$set")
pgn=$outdir/endgames-$(basename "$set" .epd).pgn
mkdir -p "$outdir"
rm -f "$pgn"
"$fastchess" -engine cmd="$engine" name=velmar -engine cmd="$opponent" name=opponent \
    -each tc="${TC:-10+0.1}" option.Hash=64 option.Threads=1 \
    -openings file="$set" format=epd order=sequential -rounds "$positions" -repeat \
    -concurrency 2 -recover -pgnout file="$pgn" > "$outdir/endgames-fastchess.log"
python3 - "$set" "$pgn" <<'PY'
import re, sys
verdict = {}
for line in open(sys.argv[1]):
    if not line.strip():
        continue
    fen = ' '.join(line.split()[:4])
    kind = re.search(r'id "([^"]*)"', line).group(1)
    verdict[fen] = (kind, re.search(r'c0 "(win|draw)"', line).group(1))
tally = {}
text = open(sys.argv[2]).read()
for game in re.split(r'\n(?=\[Event )', text):
    tags = dict(re.findall(r'\[(\w+) "([^"]*)"\]', game))
    if 'FEN' not in tags:
        continue
    fen = ' '.join(tags['FEN'].split()[:4])
    if fen not in verdict:
        continue
    kind, want = verdict[fen]
    material = kind.split()[0] + ' ' + want
    velmar_white = tags.get('White') == 'velmar'
    # Only the side under test counts: the stronger side for wins, the weaker one for draws.
    if (want == 'win') != velmar_white:
        continue
    ok = tags['Result'] == '1-0' if want == 'win' else tags['Result'] != '1-0'
    done, total = tally.get(material, (0, 0))
    tally[material] = (done + ok, total + 1)
all_done = sum(d for d, _ in tally.values())
all_total = sum(t for _, t in tally.values())
for material, (done, total) in sorted(tally.items()):
    print(f'{material:14} {"converted" if material.endswith("win") else "held"} {done}/{total}')
print(f'{"all":14} {all_done}/{all_total}')
PY
