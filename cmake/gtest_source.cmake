# GoogleTest built from Debian's sources (package googletest, /usr/src/googletest) with this
# build's compiler: a cross build cannot link the host's libgtest. Provides GTest::gtest as
# find_package(GTest) would (GoogleTest 1.11 and later define it themselves).
set(VELMAR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(EXISTS ${VELMAR_GTEST_SOURCE}/CMakeLists.txt)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${VELMAR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Its code is not ours to hold to our warning flags.
    set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "")
    if(NOT TARGET GTest::gtest)
        add_library(GTest::gtest ALIAS gtest)
    endif()
    set(GTest_FOUND TRUE)
endif()
