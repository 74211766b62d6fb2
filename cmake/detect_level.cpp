// Prints "default level;why;best level" for this processor: the level a build made here gets
// when none is named, and the highest it runs. The rules are the engine's own (cpu.cpp),
// compiled in here for plain x86-64.
#include "cpu.cpp"

int main() {
    const velmar::cpu::CpuidRegs regs = velmar::cpu::read_cpuid();
    const velmar::cpu::DefaultLevel d = velmar::cpu::default_level(regs);
    std::printf("%s;%s;%s", d.level, d.why, velmar::cpu::best_build_for_this_cpu(regs));
    return 0;
}
