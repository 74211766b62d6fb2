# The processor level decides the compiler flags and the VELMAR_* defines. This is the only
# place that maps a level to flags; code tests VELMAR_SSE2 / VELMAR_POPCNT / VELMAR_AVX2 /
# VELMAR_AVX512 / VELMAR_PEXT, never __AVX2__.
#
# The baseline flags are for the few sources that must run before the processor check
# (main.cpp and cpu.cpp): they are compiled for plain x86-64 so that an old processor gets
# a message instead of an illegal instruction.
#
# Without a level the build is for the processor it is made on, at the fastest level that
# processor runs: a build is usually started where it is played, and the program still checks
# at start, so a copy taken to an older machine says which build it needs. The fastest is the
# best level, except that PEXT is used only where it is fast (cpu::default_level).
set(VELMAR_LEVEL "" CACHE STRING "Processor level: x86-64, x86-64-v2, x86-64-v3, x86-64-v3-pext, x86-64-v4 (empty: this processor's best)")
set_property(CACHE VELMAR_LEVEL PROPERTY STRINGS "" x86-64 x86-64-v2 x86-64-v3 x86-64-v3-pext x86-64-v4)

# The processor probe is the engine's own processor check (src/core/cpu.cpp), so the level a
# build picks and the level `velmar` recommends come from one set of rules. It prints
# "default level;why;best level". VELMAR_HOST_LEVELS lists the levels this processor runs (the
# tests run their kernels at each); it stays empty when the probe cannot run.
set(VELMAR_HOST_LEVELS "")
if(CMAKE_CROSSCOMPILING)
    set(level_probe_error "the default: a cross build is not probed")
else()
    try_run(level_ran level_compiled ${CMAKE_BINARY_DIR}/detect-level
            ${CMAKE_CURRENT_LIST_DIR}/detect_level.cpp
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_LIST_DIR}/../src/core"
            COMPILE_DEFINITIONS "-DVELMAR_LEVEL_NAME=\"x86-64\""
            RUN_OUTPUT_VARIABLE level_found)
    if(NOT level_compiled)
        set(level_probe_error "the default: the processor probe did not compile with this compiler")
    elseif(NOT level_ran EQUAL 0 OR NOT level_found MATCHES "^x86-64[^;]*;[^;]+;x86-64")
        set(level_probe_error "the default: the processor probe failed")
    else()
        list(GET level_found 0 level_probed)
        list(GET level_found 1 level_probed_why)
        list(GET level_found 2 level_best)
        foreach(level x86-64 x86-64-v2 x86-64-v3 x86-64-v3-pext x86-64-v4)
            list(APPEND VELMAR_HOST_LEVELS ${level})
            # The best is never x86-64-v3-pext, which needs no more than x86-64-v3.
            if((level STREQUAL level_best AND NOT level_best STREQUAL "x86-64-v3")
               OR (level STREQUAL "x86-64-v3-pext" AND level_best STREQUAL "x86-64-v3"))
                break()
            endif()
        endforeach()
    endif()
endif()

if(NOT VELMAR_LEVEL STREQUAL "")
    set(VELMAR_BUILD_LEVEL ${VELMAR_LEVEL})
    set(level_why "chosen with -DVELMAR_LEVEL")
elseif(level_probed)
    # A build is usually made where it is played; the program still checks at start, so a
    # copy taken to an older machine says which build it needs.
    set(VELMAR_BUILD_LEVEL ${level_probed})
    set(level_why ${level_probed_why})
    message(STATUS "Velmar level: ${VELMAR_BUILD_LEVEL} (${level_why})")
else()
    # A compiler that cannot build the probe, or a cross build, gets AVX2 without PEXT: the
    # target processor is unknown, and PEXT is slow on the AMD processors before Zen 3.
    # The message says which it was: a fallback must not read as a detected level.
    set(VELMAR_BUILD_LEVEL x86-64-v3)
    set(level_why "${level_probe_error}; choose one with -DVELMAR_LEVEL=")
    message(STATUS "Velmar level: ${VELMAR_BUILD_LEVEL} (${level_why})")
endif()

# velmar_level_settings(LEVEL PREFIX) sets PREFIX_FLAGS and PREFIX_DEFINES for one level. Every
# level is x86-64, so every level has SSE2 and at least 128-bit NNUE kernels.
function(velmar_level_settings level prefix)
    set(sse2 1)
    set(popcnt 1)
    set(avx2 0)
    set(avx512 0)
    set(pext 0)
    if(level STREQUAL "x86-64")
        set(flags -march=x86-64)
        set(popcnt 0)
    elseif(level STREQUAL "x86-64-v2")
        set(flags -march=x86-64-v2)
    elseif(level STREQUAL "x86-64-v3")
        set(flags -march=x86-64-v3)
        set(avx2 1)
    elseif(level STREQUAL "x86-64-v3-pext")
        set(flags -march=x86-64-v3)
        set(avx2 1)
        set(pext 1)
    elseif(level STREQUAL "x86-64-v4")
        set(flags -march=x86-64-v4)
        set(avx2 1)
        set(avx512 1)
        set(pext 1)
    else()
        message(FATAL_ERROR "unknown VELMAR_LEVEL ${level}")
    endif()
    set(${prefix}_FLAGS ${flags} PARENT_SCOPE)
    set(${prefix}_DEFINES VELMAR_LEVEL_NAME="${level}" VELMAR_SSE2=${sse2} VELMAR_POPCNT=${popcnt}
        VELMAR_AVX2=${avx2} VELMAR_AVX512=${avx512} VELMAR_PEXT=${pext} PARENT_SCOPE)
    set(${prefix}_AVX2 ${avx2} PARENT_SCOPE)
endfunction()

velmar_level_settings(${VELMAR_BUILD_LEVEL} velmar_level)
set(VELMAR_ARCH_FLAGS ${velmar_level_FLAGS})
set(VELMAR_AVX2 ${velmar_level_AVX2})

set(VELMAR_BASELINE_FLAGS -march=x86-64 -mtune=generic -fno-lto)
# VELMAR_LEVEL_WHY is what `velmar --version` says about the choice of level.
set(VELMAR_LEVEL_DEFINES ${velmar_level_DEFINES} VELMAR_LEVEL_WHY="${level_why}")

# Applies the level to a target. Sources marked with velmar_baseline_sources() keep the
# baseline flags: per-source options come after the target's on the command line, so their
# -march wins.
function(velmar_apply_level target)
    target_compile_definitions(${target} PUBLIC ${VELMAR_LEVEL_DEFINES})
    target_compile_options(${target} PRIVATE ${VELMAR_ARCH_FLAGS})
    target_link_options(${target} PRIVATE ${VELMAR_ARCH_FLAGS})
endfunction()

function(velmar_baseline_sources)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${VELMAR_BASELINE_FLAGS}")
endfunction()
