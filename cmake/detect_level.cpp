// Prints the best build level this processor runs, for a default build made where it runs.
#include <cstdio>

int main() {
    __builtin_cpu_init();
    const char* level = "x86-64";
    if (__builtin_cpu_supports("x86-64-v4"))
        level = "x86-64-v4";
    else if (__builtin_cpu_supports("x86-64-v3"))
        level = "x86-64-v3-pext";
    else if (__builtin_cpu_supports("x86-64-v2"))
        level = "x86-64-v2";
    std::printf("%s", level);
    return 0;
}
