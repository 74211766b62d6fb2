#!/bin/sh
# The processor check must be able to run on any x86-64: main and the cpu module may hold no
# instruction beyond the baseline, and no static initialiser of the level-built code may run
# before main. Usage: check_baseline.sh <velmar binary> <object files...>; OBJDUMP and NM name
# the target's binutils when they are not the host's (a Windows build).
set -eu
objdump=${OBJDUMP:-objdump}
nm=${NM:-nm}
binary=$1
shift
status=0
for obj in "$@"; do
    case "$obj" in
    */main.cpp.o | */cpu.cpp.o | */main.cpp.obj | */cpu.cpp.obj) ;;
    *) continue ;;
    esac
    # VEX/EVEX-encoded instructions print with a leading "v" (vmovdqu, vpxor, ...) or use ymm/zmm;
    # BMI instructions by name.
    hits=$("$objdump" -d --no-show-raw-insn "$obj" | grep -E '\s(v[a-z0-9]+|andn|bextr|blsi|blsmsk|blsr|bzhi|pdep|pext|rorx|sarx|shlx|shrx|lzcnt|tzcnt|movbe)\s|[yz]mm' || true)
    if [ -n "$hits" ]; then
        echo "$obj uses instructions beyond baseline x86-64:"
        echo "$hits" | head -5
        status=1
    fi
done
# A release binary carries the C++ runtime, whose own initialisers are built for baseline
# x86-64. GNU/Linux names them after their sources (eh_alloc.cc and the like: the runtime's
# end in .cc, this project's in .cpp), MinGW after their first symbol, in std or __gnu_cxx.
initialisers=$("$nm" "$binary" | grep '_GLOBAL__sub_I' \
    | grep -v -E '_GLOBAL__sub_I_[A-Za-z0-9_]*\.cc$|_GLOBAL__sub_I__Z(St|NSt|N9__gnu_cxx)' || true)
if [ -n "$initialisers" ]; then
    echo "$binary has static initialisers:"
    echo "$initialisers"
    status=1
fi
exit $status
