// Prints the best build level this processor runs, for a default build made where it runs.
#include <cstdio>

int main() {
    __builtin_cpu_init();
    const char* level = "x86-64";
#if defined(__clang__)
    // Older clang knows the features but not the level names; these are the features that set
    // the levels' vector widths and instructions apart.
    const bool v2 = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");
    const bool v3 = v2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi")
                    && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma");
    const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
                    && __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq")
                    && __builtin_cpu_supports("avx512vl");
#else
    const bool v2 = __builtin_cpu_supports("x86-64-v2");
    const bool v3 = __builtin_cpu_supports("x86-64-v3");
    const bool v4 = __builtin_cpu_supports("x86-64-v4");
#endif
    if (v4)
        level = "x86-64-v4";
    else if (v3)
        level = "x86-64-v3-pext";
    else if (v2)
        level = "x86-64-v2";
    std::printf("%s", level);
    return 0;
}
