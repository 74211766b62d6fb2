# Profile-guided optimisation of the engine, on by default for g++ release builds: measured side
# by side over 30 alternating bench runs, the profiled engine searches about 2% faster than the
# plain one (docs/speed.md).
# -DVELMAR_PGO=OFF gives the plain build; other compilers and build types ignore the option.
#
# The build configures a second copy of this tree under <build>/pgo/build, instrumented with
# -fprofile-generate, builds its engine, and runs it on a short workload (cmake/pgo_train.cmake:
# `bench 13`, about a second). The libraries the engine links are then compiled with
# -fprofile-use. Both builds lay out their objects alike, so -fprofile-prefix-path makes each
# profile file carry the object's path relative to its build tree, and the optimised build finds
# it under the same name. Under link-time optimisation the tests and tools link the libraries'
# ordinary variant (cmake/lto.cmake), which is not profiled; without it they share the engine's.
#
# Every source of the engine is a dependency of the profile: a change retrains, and the
# optimised objects, which read the profile's stamp, are compiled again against the new counts.
#
# Included after the engine's targets exist; VELMAR_PGO_GENERATE (a profile directory) is set
# only on the inner, instrumented configure.

option(VELMAR_PGO "Profile-guided build of the engine (g++ release builds)" ON)

# The engine and the library variants it links (cmake/lto.cmake).
set(VELMAR_PGO_TARGETS velmar)
foreach(library velmar_core velmar_syzygy velmar_uci)
    velmar_lto_library_target(target ${library})
    list(APPEND VELMAR_PGO_TARGETS ${target})
endforeach()

if(VELMAR_PGO_GENERATE)
    foreach(target ${VELMAR_PGO_TARGETS})
        target_compile_options(${target} PRIVATE -fprofile-generate=${VELMAR_PGO_GENERATE}
                               -fprofile-prefix-path=${CMAKE_BINARY_DIR})
        target_link_options(${target} PRIVATE -fprofile-generate=${VELMAR_PGO_GENERATE})
    endforeach()
    return()
endif()

if(NOT VELMAR_PGO)
    return()
endif()
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR VELMAR_SANITIZE OR VELMAR_FUZZ)
    message(STATUS "Velmar PGO: off (only plain release builds are profile-guided)")
    return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(STATUS "Velmar PGO: off (the profile-guided build is made with g++ only)")
    return()
endif()
if(CMAKE_CROSSCOMPILING)
    message(STATUS "Velmar PGO: off (the training run needs the engine to run where it is built)")
    return()
endif()

set(velmar_pgo_dir ${CMAKE_BINARY_DIR}/pgo)
set(velmar_pgo_profile ${velmar_pgo_dir}/profile)
# Touched by each training run and read by every profiled compile (-include), so the compiler's
# own dependency lists make each profiled object wait for, and follow, the profile. A property
# on the source files would not do: the ordinary library variants compile the same files.
set(velmar_pgo_stamp ${velmar_pgo_dir}/profile-stamp.h)
cmake_host_system_information(RESULT velmar_pgo_jobs QUERY NUMBER_OF_LOGICAL_CORES)

# Every input of the instrumented engine, as absolute paths.
set(velmar_pgo_sources ${CMAKE_SOURCE_DIR}/data/velmar.nnue)
foreach(target ${VELMAR_PGO_TARGETS})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
        list(APPEND velmar_pgo_sources ${source})
    endforeach()
endforeach()
file(GLOB_RECURSE velmar_pgo_headers CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/cmake/*.cmake)
list(APPEND velmar_pgo_sources ${velmar_pgo_headers} ${CMAKE_SOURCE_DIR}/CMakeLists.txt)

# The inner build is a plain one for the same processor level and compiler; LTO matches the
# outer build so that both compile each function from the same intermediate form.
add_custom_command(
    OUTPUT ${velmar_pgo_stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DWORK=${velmar_pgo_dir}
            -DPROFILE=${velmar_pgo_profile} "-DGENERATOR=${CMAKE_GENERATOR}"
            -DCOMPILER=${CMAKE_CXX_COMPILER} "-DFLAGS=${CMAKE_CXX_FLAGS}"
            -DLEVEL=${VELMAR_BUILD_LEVEL} -DLTO=${VELMAR_LTO} -DJOBS=${velmar_pgo_jobs}
            -P ${CMAKE_SOURCE_DIR}/cmake/pgo_train.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${velmar_pgo_stamp}
    DEPENDS ${velmar_pgo_sources} ${CMAKE_SOURCE_DIR}/cmake/pgo_train.cmake
    COMMENT "Profile-guided build: instrumented engine and its training run in ${velmar_pgo_dir}"
    VERBATIM)
add_custom_target(velmar_pgo_profile DEPENDS ${velmar_pgo_stamp})

# -fprofile-partial-training keeps code the workload never reaches (tablebases, other search
# modes) optimised as usual instead of for size. A source never run leaves no profile
# (-Wmissing-profile); a mismatch would only mean that one function goes unprofiled, and
# neither may fail a -Werror build.
set(velmar_pgo_use_flags -fprofile-use=${velmar_pgo_profile} -fprofile-partial-training
    -fprofile-prefix-path=${CMAKE_BINARY_DIR} -Wno-missing-profile -Wno-error=coverage-mismatch)
foreach(target ${VELMAR_PGO_TARGETS})
    add_dependencies(${target} velmar_pgo_profile)
    target_compile_options(${target} PRIVATE ${velmar_pgo_use_flags} -include ${velmar_pgo_stamp})
    target_link_options(${target} PRIVATE ${velmar_pgo_use_flags})
endforeach()
message(STATUS "Velmar PGO: on (training run in ${velmar_pgo_dir}; -DVELMAR_PGO=OFF for a plain build)")
