/*
 * Checks how a processor's CPUID answers are turned into a list of missing features, a best build,
 * a refusal message and a default level. Most tests use no real hardware: they start from a
 * simulated register set, clear or add bits, and compare the resulting text. The feature tables
 * are written for the AVX2 and AVX-512 builds, so those tests skip themselves on lower ones. Only
 * the last test also reads the processor it runs on.
 */
#include "cpu.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace velmar::cpu {
namespace {

constexpr uint32_t bits(std::initializer_list<int> list) {
    uint32_t v = 0;
    // The shift is done on an unsigned 32-bit one, so bit 31, which v4_cpu needs, is well defined.
    for (int b : list) v |= uint32_t(1) << b;
    return v;
}

// A processor with the whole x86-64-v3 set, the OS saving AVX state.
CpuidRegs v3_cpu() {
    CpuidRegs r;
    r.max_leaf = 7;
    // Bit 27 is OSXSAVE, which must be set before XCR0 may be consulted; bits 12 and 28 are FMA
    // and AVX, which also need the OS to save their registers.
    r.leaf1_ecx = bits({0, 9, 12, 19, 20, 22, 23, 27, 28});
    r.leaf7_ebx = bits({3, 5, 8});
    r.max_ext_leaf = 0x80000001u;
    r.ext1_ecx = bits({5});
    r.xcr0 = 0x7;
    return r;
}

CpuidRegs v4_cpu() {
    CpuidRegs r = v3_cpu();
    r.leaf7_ebx |= bits({16, 17, 28, 30, 31});
    // 0xE7 is the 0x7 of the v3 processor plus bits 5 to 7, the AVX-512 register state that the OS
    // must save as well.
    r.xcr0 = 0xE7;
    return r;
}

std::string missing_text(const CpuidRegs& r) {
    FeatureList list = missing_features(r);
    std::string out;
    for (int i = 0; i < list.count; ++i) out += std::string(i ? "," : "") + list.names[i];
    return out;
}

// What a processor lacks for the x86-64-v3 builds, followed by what it lacks besides for the
// x86-64-v4 one when that is the build under test.
std::string expected_missing(const char* for_v3, const char* for_v4) {
    std::string out = for_v3;
    // The comma is added only between two non-empty parts. In the v4 build the case without CD
    // gives "avx512cd" alone, while the case without MOVBE gives "movbe," followed by the five
    // AVX-512 names.
    if (VELMAR_AVX512 && *for_v4) out += std::string(out.empty() ? "" : ",") + for_v4;
    return out;
}

constexpr const char* ALL_AVX512 = "avx512f,avx512dq,avx512cd,avx512bw,avx512vl";

TEST(Cpu, SimulatedProcessorsGetTheRightVerdict) {
    if (!VELMAR_AVX2) GTEST_SKIP() << "the cases are written for the x86-64-v3 and v4 builds";
    struct Case {
        const char* name;
        CpuidRegs regs;
        const char* missing;
        const char* missing_v4;
        const char* best;
    };
    CpuidRegs no_os_avx = v3_cpu();
    no_os_avx.xcr0 = 0x1;
    CpuidRegs no_osxsave = v3_cpu();
    no_osxsave.leaf1_ecx &= ~bits({27});  // XCR0 must then be ignored
    CpuidRegs v4_without_cd = v4_cpu();
    v4_without_cd.leaf7_ebx &= ~bits({28});
    CpuidRegs no_movbe = v3_cpu();
    no_movbe.leaf1_ecx &= ~bits({22});
    // Leaf 7's bits stay set here; with a highest leaf of 6 they must count for nothing, so avx2,
    // bmi1 and bmi2 are reported missing.
    CpuidRegs no_leaf7 = v3_cpu();
    no_leaf7.max_leaf = 6;
    // Same idea for the extended range: the LZCNT bit is still set, but leaf 0x80000001 lies above
    // the reported maximum.
    CpuidRegs no_ext = v3_cpu();
    no_ext.max_ext_leaf = 0x80000000u;
    CpuidRegs bare{};

    const Case cases[] = {
        {"v3", v3_cpu(), "", ALL_AVX512, "x86-64-v3"},
        {"v4", v4_cpu(), "", "", "x86-64-v4"},
        {"AVX2 without OS support", no_os_avx, "avx,avx2,fma", ALL_AVX512, "x86-64-v2"},
        {"no OSXSAVE", no_osxsave, "avx,avx2,fma", ALL_AVX512, "x86-64-v2"},
        {"AVX-512 without CD", v4_without_cd, "", "avx512cd", "x86-64-v3"},
        {"no MOVBE", no_movbe, "movbe", ALL_AVX512, "x86-64-v2"},
        {"no leaf 7", no_leaf7, "avx2,bmi1,bmi2", ALL_AVX512, "x86-64-v2"},
        {"no extended leaf", no_ext, "lzcnt", ALL_AVX512, "x86-64-v2"},
        {"nothing", bare, "sse3,ssse3,sse4.1,sse4.2,popcnt,avx,avx2,bmi1,bmi2,fma,lzcnt,movbe",
         ALL_AVX512, "x86-64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(missing_text(c.regs), expected_missing(c.missing, c.missing_v4));
        EXPECT_STREQ(best_build_for_this_cpu(c.regs), c.best);
    }
    // A name the table does not know counts as present, even on a processor with nothing.
    EXPECT_TRUE(cpu_has(bare, "no-such-feature"));
}

TEST(Cpu, MessageNamesMissingFeaturesAndBestBuild) {
    if (!VELMAR_AVX2) GTEST_SKIP() << "the cases are written for the x86-64-v3 and v4 builds";
    // Start from a processor that satisfies the build under test, so that the feature removed
    // below is the only one the message can name.
    const CpuidRegs enough = VELMAR_AVX512 ? v4_cpu() : v3_cpu();
    char message[512];
    EXPECT_FALSE(check_message(enough, message, sizeof message));
    EXPECT_STREQ(message, "");

    CpuidRegs no_movbe = enough;
    no_movbe.leaf1_ecx &= ~bits({22});
    ASSERT_TRUE(check_message(no_movbe, message, sizeof message));
    EXPECT_EQ(std::string(message), std::string("This copy of Velmar is the ") + LEVEL_NAME
                                        + " build, but this processor lacks: movbe. Use the "
                                          "x86-64-v2 build instead.");

    CpuidRegs no_os_avx = enough;
    no_os_avx.xcr0 = 0;
    ASSERT_TRUE(check_message(no_os_avx, message, sizeof message));
    // Only the start of the list is compared, because in the v4 build the AVX-512 names are
    // missing too and follow these three.
    EXPECT_NE(std::string(message).find("lacks: avx, avx2, fma"), std::string::npos);
    EXPECT_NE(std::string(message).find(". Use the x86-64-v2 build instead."), std::string::npos);
}

// Family in leaf 1 EAX as processors write it: base 15 plus the extended family from 16 on.
CpuidRegs with_vendor(CpuidRegs r, const char* vendor, uint32_t family_number) {
    std::snprintf(r.vendor, sizeof r.vendor, "%s", vendor);
    // Family 6 gives 0x600. Family 21 gives base 15 in bits 8 to 11 and 21 - 15 = 6 from bit 20
    // on, that is 0x600F00.
    r.leaf1_eax =
        family_number < 16 ? family_number << 8 : (0xFu << 8) | ((family_number - 15) << 20);
    return r;
}

TEST(Cpu, DefaultLevelTakesPextOnlyWhereItIsFast) {
    CpuidRegs v2 = v3_cpu();
    // Clearing leaf 7 removes AVX2, BMI1 and BMI2, so the PEXT question no longer arises and the
    // reason given is the plain one, even for AMD family 21.
    v2.leaf7_ebx = 0;
    struct Case {
        const char* name;
        CpuidRegs regs;
        uint32_t family;
        const char* level;
        const char* why;
    };
    const Case cases[] = {
        {"Intel Haswell on", with_vendor(v3_cpu(), "GenuineIntel", 6), 6, "x86-64-v3-pext",
         "this processor's best, with PEXT"},
        {"AMD Excavator", with_vendor(v3_cpu(), "AuthenticAMD", 21), 21, "x86-64-v3",
         "AMD family 21 runs PEXT in microcode: magic multiplication instead"},
        {"AMD Zen 1 and 2", with_vendor(v3_cpu(), "AuthenticAMD", 23), 23, "x86-64-v3",
         "AMD family 23 runs PEXT in microcode: magic multiplication instead"},
        {"Hygon", with_vendor(v3_cpu(), "HygonGenuine", 24), 24, "x86-64-v3",
         "Hygon family 24 runs PEXT in microcode: magic multiplication instead"},
        {"AMD Zen 3", with_vendor(v3_cpu(), "AuthenticAMD", 25), 25, "x86-64-v3-pext",
         "this processor's best, with PEXT"},
        {"AMD Zen 5", with_vendor(v4_cpu(), "AuthenticAMD", 26), 26, "x86-64-v4",
         "this processor's best"},
        {"AMD without AVX2", with_vendor(v2, "AuthenticAMD", 21), 21, "x86-64-v2",
         "this processor's best"},
        {"nothing", CpuidRegs{}, 0, "x86-64", "this processor's best"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked first, so a wrong decoding of the family shows up as such and not just as a
        // wrong level.
        EXPECT_EQ(family(c.regs), c.family);
        const DefaultLevel d = default_level(c.regs);
        EXPECT_STREQ(d.level, c.level);
        EXPECT_STREQ(d.why, c.why);
    }
    // This processor: the default is its best build, or x86-64-v3 in place of x86-64-v3-pext.
    const CpuidRegs here = read_cpuid();
    const std::string best = best_build_for_this_cpu(here), level = default_level(here).level;
    EXPECT_TRUE(level == best || (best == "x86-64-v3" && level == "x86-64-v3-pext")) << level;
}

}  // namespace
}  // namespace velmar::cpu
