# Link-time optimisation for the two programs that run for hours (velmar, datagen), not for
# every test and tool binary: repeating it for each of them cost most of a full build.
#
# With g++ the code those two link is compiled into fat LTO objects, which carry the
# optimiser's intermediate code for the two optimised links and ordinary machine code for every
# other link; those are told -fno-lto, or the linker plugin would redo the optimisation there.
# Other compilers get whole-build LTO as before.
set(VELMAR_LTO_ACTIVE OFF)
if(VELMAR_LTO AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT VELMAR_SANITIZE)
    set(VELMAR_LTO_ACTIVE ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_link_options(-fno-lto)
    else()
        set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
    endif()
endif()

# Called once every target exists: the libraries in `libraries` become fat LTO objects and the
# programs in `programs` are compiled and linked with link-time optimisation.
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
endfunction()
