# Script mode (cmake -P), run by the build when VELMAR_PGO is on (cmake/pgo.cmake): configures and
# builds the instrumented engine in WORK/build, then runs the training workload, leaving the
# counts in PROFILE. Logs stay in WORK.
#
# The workload is what a game spends its time in: the NNUE search of bench. Perft is left out:
# profiles that also counted perft gave an engine that searched slower than a plain build, while
# bench alone gives a faster one (docs/speed.md).

foreach(var SOURCE WORK PROFILE GENERATOR COMPILER LEVEL LTO JOBS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "pgo_train.cmake: ${var} not set")
    endif()
endforeach()

function(run_step name)
    execute_process(COMMAND ${ARGN} OUTPUT_FILE ${WORK}/${name}.log ERROR_FILE ${WORK}/${name}.log
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "PGO ${name} failed (${rc}); see ${WORK}/${name}.log")
    endif()
endfunction()

file(MAKE_DIRECTORY ${WORK})
run_step(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR}
         -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_CXX_FLAGS=${FLAGS}
         -DVELMAR_LEVEL=${LEVEL} -DVELMAR_LTO=${LTO} -DVELMAR_PGO=OFF
         -DVELMAR_PGO_GENERATE=${PROFILE} -DVELMAR_WERROR=OFF -DVELMAR_TESTS=OFF -DVELMAR_MPI=OFF)
run_step(build ${CMAKE_COMMAND} --build ${WORK}/build --target velmar --parallel ${JOBS})

# Counts add up across runs, so an earlier training must not linger.
file(REMOVE_RECURSE ${PROFILE})
set(engine ${WORK}/build/velmar${CMAKE_EXECUTABLE_SUFFIX})
run_step(bench ${engine} bench 13)
file(GLOB_RECURSE counts ${PROFILE}/*.gcda)
list(LENGTH counts count_files)
if(count_files EQUAL 0)
    message(FATAL_ERROR "PGO training left no profile in ${PROFILE}")
endif()
