# Run at every build (cmake -P): writes OUT, the header behind `velmar --version`, with the
# commit checked out in SOURCE_DIR (when it is a git work tree), the compiler and the start of
# the built-in network's sha256. The file is rewritten only when its text changes, so an
# unchanged tree recompiles nothing.
set(commit "")
find_package(Git QUIET)
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0)
        execute_process(COMMAND ${GIT_EXECUTABLE} diff --quiet HEAD --
                        WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE dirty ERROR_QUIET)
        if(dirty EQUAL 1)
            string(APPEND commit "-modified")
        endif()
    else()
        set(commit "")
    endif()
endif()
file(SHA256 ${NET_FILE} net_sha256)
string(SUBSTRING ${net_sha256} 0 8 net_sha256)

set(text "// Written by cmake/build_info.cmake at build time.\n")
string(APPEND text "#define VELMAR_COMMIT \"${commit}\"\n")
string(APPEND text "#define VELMAR_COMPILER \"${COMPILER}\"\n")
string(APPEND text "#define VELMAR_NET_SHA256_8 \"${net_sha256}\"\n")
set(old "")
if(EXISTS ${OUT})
    file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUT} "${text}")
endif()
