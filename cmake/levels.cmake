# The processor level decides the compiler flags and the VELMAR_* defines. This is the only
# place that maps a level to flags; code tests VELMAR_AVX2 / VELMAR_AVX512 / VELMAR_PEXT, never
# __AVX2__.
#
# The baseline flags are for the few sources that must run before the processor check
# (main.cpp and cpu.cpp): they are compiled for plain x86-64 so that an old processor gets
# a message instead of an illegal instruction.
#
# Without a level the build is for the processor it is made on, at the best level that
# processor runs: a build is usually started where it is played, and the program still checks
# at start, so a copy taken to an older machine says which build it needs.
set(VELMAR_LEVEL "" CACHE STRING "Processor level: x86-64, x86-64-v2, x86-64-v3, x86-64-v3-pext, x86-64-v4 (empty: this processor's best)")
set_property(CACHE VELMAR_LEVEL PROPERTY STRINGS "" x86-64 x86-64-v2 x86-64-v3 x86-64-v3-pext x86-64-v4)

if(VELMAR_LEVEL STREQUAL "")
    # A compiler that cannot name the levels, or a cross build, gets the long-standing default.
    # The message says which it was: a fallback must not read as a detected level.
    set(VELMAR_BUILD_LEVEL x86-64-v3-pext)
    set(level_why "the default: a cross build is not probed")
    if(NOT CMAKE_CROSSCOMPILING)
        try_run(level_ran level_compiled ${CMAKE_BINARY_DIR}/detect-level
                ${CMAKE_CURRENT_LIST_DIR}/detect_level.cpp RUN_OUTPUT_VARIABLE level_found)
        if(NOT level_compiled)
            set(level_why "the default: the processor probe did not compile with this compiler")
        elseif(NOT level_ran EQUAL 0 OR NOT level_found MATCHES "^x86-64")
            set(level_why "the default: the processor probe failed")
        else()
            set(VELMAR_BUILD_LEVEL ${level_found})
            set(level_why "this processor's best")
        endif()
    endif()
    if(NOT level_why STREQUAL "this processor's best")
        string(APPEND level_why "; choose one with -DVELMAR_LEVEL=")
    endif()
    message(STATUS "Velmar level: ${VELMAR_BUILD_LEVEL} (${level_why})")
else()
    set(VELMAR_BUILD_LEVEL ${VELMAR_LEVEL})
endif()

set(VELMAR_AVX2 0)
set(VELMAR_AVX512 0)
set(VELMAR_PEXT 0)
if(VELMAR_BUILD_LEVEL STREQUAL "x86-64")
    set(VELMAR_ARCH_FLAGS -march=x86-64)
elseif(VELMAR_BUILD_LEVEL STREQUAL "x86-64-v2")
    set(VELMAR_ARCH_FLAGS -march=x86-64-v2)
elseif(VELMAR_BUILD_LEVEL STREQUAL "x86-64-v3")
    set(VELMAR_ARCH_FLAGS -march=x86-64-v3)
    set(VELMAR_AVX2 1)
elseif(VELMAR_BUILD_LEVEL STREQUAL "x86-64-v3-pext")
    set(VELMAR_ARCH_FLAGS -march=x86-64-v3)
    set(VELMAR_AVX2 1)
    set(VELMAR_PEXT 1)
elseif(VELMAR_BUILD_LEVEL STREQUAL "x86-64-v4")
    set(VELMAR_ARCH_FLAGS -march=x86-64-v4)
    set(VELMAR_AVX2 1)
    set(VELMAR_AVX512 1)
    set(VELMAR_PEXT 1)
else()
    message(FATAL_ERROR "unknown VELMAR_LEVEL ${VELMAR_BUILD_LEVEL}")
endif()

set(VELMAR_BASELINE_FLAGS -march=x86-64 -mtune=generic -fno-lto)
set(VELMAR_LEVEL_DEFINES
    VELMAR_LEVEL_NAME="${VELMAR_BUILD_LEVEL}" VELMAR_AVX2=${VELMAR_AVX2} VELMAR_AVX512=${VELMAR_AVX512}
    VELMAR_PEXT=${VELMAR_PEXT})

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
