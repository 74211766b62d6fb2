# Link-time optimisation for the two programs that run for hours (velmar, datagen), not for
# every test and tool binary: repeating it for each of them cost most of a full build.
#
# With g++ the code those two link is compiled into fat LTO objects, which carry the
# optimiser's intermediate code for the two optimised links and ordinary machine code for every
# other link. Those other links are told -fno-lto, or the linker plugin would redo the
# optimisation there; g++ drops the plugin for a whole link that names -fno-lto anywhere, so the
# flag goes on each of them rather than on all. Other compilers get whole-build LTO as before.
set(VELMAR_LTO_ACTIVE OFF)
if(VELMAR_LTO AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT VELMAR_SANITIZE)
    set(VELMAR_LTO_ACTIVE ON)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
    endif()
endif()

function(velmar_targets_below dir out)
    get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        velmar_targets_below(${sub} more)
        list(APPEND found ${more})
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every target exists: the libraries in LIBRARIES become fat LTO objects, the
# programs in PROGRAMS are compiled and linked with link-time optimisation, and every other
# executable links without it.
function(velmar_apply_lto)
    cmake_parse_arguments(arg "" "" "LIBRARIES;PROGRAMS" ${ARGN})
    if(NOT VELMAR_LTO_ACTIVE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        return()
    endif()
    foreach(target ${arg_LIBRARIES})
        target_compile_options(${target} PRIVATE -flto=auto -ffat-lto-objects)
    endforeach()
    foreach(target ${arg_PROGRAMS})
        target_compile_options(${target} PRIVATE -flto=auto)
        target_link_options(${target} PRIVATE -flto=auto)
    endforeach()
    velmar_targets_below(${CMAKE_SOURCE_DIR} targets)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE" AND NOT target IN_LIST arg_PROGRAMS)
            target_link_options(${target} PRIVATE -fno-lto)
        endif()
    endforeach()
endfunction()
