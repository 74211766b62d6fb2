#!/bin/sh
# tool_arguments.sh TRAINER NNUEBENCH: a mistyped number stops a tool with its usage instead of
# quietly becoming 0, and --help prints the usage and exits cleanly.
set -eu
trainer=$1
nnuebench=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

refuses() {  # refuses WORD-IN-MESSAGE COMMAND...: exit status 2 and the word on stderr
    word=$1
    shift
    status=0
    "$@" > "$dir/out" 2> "$dir/err" || status=$?
    [ "$status" -eq 2 ] || { echo "exit $status, not 2: $*"; cat "$dir/err"; exit 1; }
    grep -q -- "$word" "$dir/err" || { echo "no '$word' in the message: $*"; cat "$dir/err"; exit 1; }
    [ ! -e "$dir/net.nnue" ] || { echo "wrote a network: $*"; exit 1; }
}

refuses "--lambda takes a number" "$trainer" --data x.bin --out "$dir/net.nnue" --lambda abc
refuses "--lambda goes from 0 to 1" "$trainer" --data x.bin --out "$dir/net.nnue" --lambda 1.5
refuses "--lr takes a number" "$trainer" --data x.bin --out "$dir/net.nnue" --lr 2e-4x
refuses "--epochs takes a whole number" "$trainer" --data x.bin --out "$dir/net.nnue" --epochs -1
refuses "--batch takes a whole number" "$trainer" --data x.bin --out "$dir/net.nnue" --batch ""
refuses "usage: nnuebench" "$nnuebench" 10ms
refuses "usage: nnuebench" "$nnuebench" 0

"$trainer" --help | grep -q "usage: trainer" || { echo "trainer --help"; exit 1; }
"$nnuebench" --help | grep -q "usage: nnuebench" || { echo "nnuebench --help"; exit 1; }
echo "tool arguments checked"
