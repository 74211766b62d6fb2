#!/usr/bin/env bash
# The strength matches behind the README's table: Velmar against one reference engine at
# 10 s + 0.1 s a move, Hash 64, one thread each, two games at a time, from the test openings
# (which no training game starts from) in colour-swapped pairs, with a fixed seed so that a
# match can be repeated opening for opening. fastchess prints the pentanomial Elo interval.
#
#   tools/ladder.sh ENGINE OPPONENT GAMES SEED [OUTDIR]
#
# OPPONENT is fsf (Fairy-Stockfish), fsf960 (the same in Chess960, starts drawn from all 960),
# ethereal, stockfish, toga, glaurung, gnuchess, or a network file (.nnue) that the same engine
# plays with as EvalFile. ELO=N makes Velmar play at UCI_Elo N (and a network opponent at the
# same setting), for calibrating the strength limit. START=N begins at the Nth pair of the
# seeded order, which finishes a match that was cut short. TC and HASH change 10+0.1 and 64;
# FASTCHESS names the match manager (default: the one on PATH).
set -euo pipefail

[ $# -ge 4 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
engine=$1 opponent=$2 games=$3 seed=$4 outdir=${5:-.}
here=$(cd "$(dirname "$0")/.." && pwd)
fastchess=${FASTCHESS:-fastchess}
book=$here/openings/test-8ply.epd
variant=()
case $opponent in
    fsf) opp=(cmd=/usr/games/fairy-stockfish name=fairy-stockfish option.Threads=1) ;;
    fsf960)
        opp=(cmd=/usr/games/fairy-stockfish name=fairy-stockfish option.Threads=1)
        book=$here/openings/chess960-startpos.epd
        variant=(-variant fischerandom)
        ;;
    ethereal) opp=(cmd=/usr/games/ethereal-chess name=ethereal option.Threads=1) ;;
    stockfish) opp=(cmd=/usr/games/stockfish name=stockfish option.Threads=1) ;;
    toga) opp=(cmd=/usr/games/toga2 name=toga2 option.OwnBook=false) ;;
    glaurung) opp=(cmd=/usr/games/glaurung name=glaurung option.Threads=1 option.OwnBook=false) ;;
    gnuchess) opp=(cmd=/usr/games/gnuchess name=gnuchess args=--uci option.OwnBook=false) ;;
    *.nnue)
        [ -f "$opponent" ] || { echo "no network at $opponent" >&2; exit 1; }
        opp=(cmd="$engine" name="$(basename "$opponent" .nnue)" "option.EvalFile=$opponent")
        same_limit=1
        ;;
    *) echo "unknown opponent $opponent" >&2; exit 2 ;;
esac
[ -x "$engine" ] || { echo "no engine at $engine" >&2; exit 1; }
[ $((games % 2)) -eq 0 ] || { echo "GAMES must be even (colour-swapped pairs)" >&2; exit 2; }

me=velmar limit=(option.Threads=1)
if [ -n "${ELO:-}" ]; then
    me=velmar-$ELO
    limit+=(option.UCI_LimitStrength=true "option.UCI_Elo=$ELO")
    [ -z "${same_limit:-}" ] || opp+=(option.UCI_LimitStrength=true "option.UCI_Elo=$ELO")
fi
name=$me-vs-$(basename "$opponent" .nnue)-$seed
mkdir -p "$outdir"
exec "$fastchess" -engine cmd="$engine" name="$me" "${limit[@]}" -engine "${opp[@]}" "${variant[@]}" \
    -each tc="${TC:-10+0.1}" option.Hash="${HASH:-64}" \
    -openings file="$book" format=epd order=random start="${START:-1}" -srand "$seed" \
    -rounds $((games / 2)) -repeat -concurrency 2 \
    -resign movecount=3 score=700 -draw movenumber=40 movecount=8 score=10 -maxmoves 250 \
    -report penta=true -recover \
    -pgnout file="$outdir/$name.pgn" -config outname="$outdir/$name.json"
