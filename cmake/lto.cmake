# Link-time optimisation where it pays: in the engine and the data generator, whose speed is the
# point. Optimising every test and tool binary across the whole engine at link time used to be
# most of a full build's time.
#
# Each engine library is therefore built twice in an optimised release build: as ordinary code
# for the tests and tools, and as the compiler's intermediate form (<name>_lto) for the programs
# that velmar_lto_program() marks. Without link-time optimisation <name>_lto is another name for
# <name>, so the programs link the same way in every build.
#
# Ordinary and intermediate code cannot share one object: g++ can put both in one file, but the
# system linker then loads such an archive member twice when the link itself is not optimised.

set(VELMAR_LTO_ACTIVE OFF)
if(VELMAR_LTO AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT VELMAR_SANITIZE)
    include(CheckIPOSupported)
    check_ipo_supported(RESULT velmar_ipo_supported OUTPUT velmar_ipo_error LANGUAGES CXX)
    if(velmar_ipo_supported)
        set(VELMAR_LTO_ACTIVE ON)
    else()
        message(STATUS "Link-time optimisation is not available here: ${velmar_ipo_error}")
    endif()
endif()

# velmar_engine_library(NAME SOURCES src... [LINK lib...]): a static library of the engine with
# this directory as its public include path. LINK names other engine libraries (each variant
# links the matching variant) or anything else, taken as it is.
function(velmar_engine_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK")
    set(variants ${name})
    if(VELMAR_LTO_ACTIVE)
        list(APPEND variants ${name}_lto)
    endif()
    get_property(engine_libraries GLOBAL PROPERTY VELMAR_ENGINE_LIBRARIES)
    foreach(variant ${variants})
        string(REPLACE ${name} "" suffix ${variant})
        add_library(${variant} STATIC ${arg_SOURCES})
        target_include_directories(${variant} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
        foreach(dependency ${arg_LINK})
            if(dependency IN_LIST engine_libraries)
                set(dependency ${dependency}${suffix})
            endif()
            target_link_libraries(${variant} PUBLIC ${dependency})
        endforeach()
        velmar_apply_level(${variant})
    endforeach()
    if(VELMAR_LTO_ACTIVE)
        set_target_properties(${name}_lto PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)
    else()
        add_library(${name}_lto ALIAS ${name})
    endif()
    set_property(GLOBAL APPEND PROPERTY VELMAR_ENGINE_LIBRARIES ${name})
endfunction()

# The library target a link-time optimised program links for an engine library NAME, as a real
# target name (not an alias), in OUT.
function(velmar_lto_library_target out name)
    get_target_property(aliased ${name}_lto ALIASED_TARGET)
    if(aliased)
        set(${out} ${aliased} PARENT_SCOPE)
    else()
        set(${out} ${name}_lto PARENT_SCOPE)
    endif()
endfunction()

# Marks a program to be optimised at link time together with the _lto libraries it links.
function(velmar_lto_program target)
    if(VELMAR_LTO_ACTIVE)
        set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)
    endif()
endfunction()
