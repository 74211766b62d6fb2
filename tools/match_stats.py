#!/usr/bin/env python3
"""Results of colour-swapped matches from their PGN files, for one player.

Several files (parts of a match that was cut short and finished later) count as one match;
a file counts only the pairs before its first unfinished one.
Per opponent: wins, losses, draws, the pentanomial counts of the game pairs and the Elo
difference with its 95% interval from the pairs' spread, which is narrower and more honest
than one from single games when openings are unbalanced.

    tools/match_stats.py [--player velmar] GAMES.pgn...
    tools/match_stats.py --player velmar-2850 --ratings gnuchess=2600,glaurung=2800,toga2=2830 *.pgn

With --ratings, also the rating at which the expected score against those ratings equals the
score made ("plays like"), and its 95% interval from resampling the pairs against each
opponent.
"""
import argparse
import math
import random
import re
import sys
from collections import defaultdict

TAG = re.compile(r'^\[(\w+) "(.*)"\]')


def read_games(paths):
    """Yields the tag dictionary of every game; a pair is one Round of one file."""
    for path in paths:
        tags = {}
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = TAG.match(line)
                if m:
                    tags[m.group(1)] = m.group(2)
                elif tags and line.strip():
                    # The first line of movetext: the game's tags are complete.
                    tags["_file"] = path
                    yield tags
                    tags = {}


def score_for(game, player):
    result = game.get("Result", "*")
    points = {"1-0": 1.0, "0-1": 0.0, "1/2-1/2": 0.5}.get(result)
    if points is None:
        return None
    if game.get("White") == player:
        return points
    if game.get("Black") == player:
        return 1.0 - points
    return None


def elo(mean):
    mean = min(max(mean, 1e-9), 1 - 1e-9)
    return -400.0 * math.log10(1.0 / mean - 1.0)


def penta_interval(pairs):
    """Elo and half-width of the 95% interval from pair scores (0, 0.5, ..., 2 points)."""
    n = len(pairs)
    s = [p / 2.0 for p in pairs]
    mean = sum(s) / n
    var = sum(x * x for x in s) / n - mean * mean
    half = 1.959964 * math.sqrt(max(var, 0.0) / n)
    return elo(mean), (elo(mean + half) - elo(mean - half)) / 2.0


def plays_like(scores_by_opponent, ratings):
    """Rating whose expected score against the opponents' ratings matches the score made."""
    total = sum(sum(p) for p in scores_by_opponent.values())
    games = {o: 2 * len(p) for o, p in scores_by_opponent.items()}
    if total <= 0:
        return -math.inf
    if total >= sum(games.values()):
        return math.inf
    lo, hi = -1000.0, 5000.0
    for _ in range(60):
        mid = (lo + hi) / 2
        expected = sum(g / (1 + 10 ** ((ratings[o] - mid) / 400)) for o, g in games.items())
        lo, hi = (mid, hi) if expected < total else (lo, mid)
    return (lo + hi) / 2


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("pgn", nargs="+")
    ap.add_argument("--player", default="velmar")
    ap.add_argument("--ratings", help="opponent=rating,... for the 'plays like' rating")
    ap.add_argument("--draws", type=int, default=4000, help="resampling draws")
    args = ap.parse_args()

    pairs = defaultdict(lambda: defaultdict(list))  # opponent -> (file, round) -> scores
    wld = defaultdict(lambda: [0, 0, 0])
    for g in read_games(args.pgn):
        s = score_for(g, args.player)
        if s is None:
            continue
        opp = g["Black"] if g.get("White") == args.player else g["White"]
        rnd = g.get("Round", "")
        if not rnd.isdigit():
            sys.exit(f"{g['_file']}: a game without a whole-number Round ({rnd!r}), "
                     "which is what pairs its two games")
        pairs[opp][(g["_file"], int(rnd))].append(s)
    if not pairs:
        sys.exit(f"no finished games of {args.player}")

    # A stopped match is resumed from its first unfinished pair (START), which plays the pairs
    # after it again: each file counts only the pairs before its first unfinished one.
    for opp, by_pair in pairs.items():
        cut = {}
        for (f, r), v in by_pair.items():
            if len(v) < 2:
                cut[f] = min(cut.get(f, r), r)
        for key in [k for k in by_pair if k[0] in cut and k[1] >= cut[k[0]]]:
            del by_pair[key]
        for v in by_pair.values():
            for x in v:
                wld[opp][0 if x == 1 else 1 if x == 0 else 2] += 1

    complete = {}
    for opp in sorted(pairs):
        scores = [sum(v) for v in pairs[opp].values()]
        complete[opp] = scores
        w, l, d = wld[opp]
        if w + l + d == 0:
            continue
        n = w + l + d
        penta = [sum(1 for p in scores if p == k / 2) for k in range(5)]
        line = f"{args.player} vs {opp}: +{w} -{l} ={d} ({100 * (w + d / 2) / n:.1f}%) in {n} games"
        if scores:
            e, h = penta_interval(scores)
            line += f", {e:+.1f} +- {h:.1f} from {len(scores)} pairs, pentanomial {penta}"
        print(line)

    if args.ratings:
        ratings = {k: float(v) for k, v in (x.split("=") for x in args.ratings.split(","))}
        used = {o: p for o, p in complete.items() if o in ratings and p}
        if not used:
            sys.exit("no complete pairs against the rated opponents")
        point = plays_like(used, ratings)
        rng = random.Random(1)
        draws = sorted(
            plays_like({o: [rng.choice(p) for _ in p] for o, p in used.items()}, ratings)
            for _ in range(args.draws)
        )
        lo, hi = draws[int(0.025 * len(draws))], draws[int(0.975 * len(draws)) - 1]
        fmt = lambda x: ("-inf" if x < 0 else "+inf") if math.isinf(x) else f"{x:.0f}"
        print(f"plays like {fmt(point)} (95%: {fmt(lo)} to {fmt(hi)})")


if __name__ == "__main__":
    main()
