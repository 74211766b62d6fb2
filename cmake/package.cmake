# Installing and packaging the engine: `cmake --install build` puts bin/velmar and the documents
# under share/doc/velmar; `cpack -G DEB` in the build folder makes a Debian package of the same.
include(GNUInstallDirs)

# A release binary carries its own C++ library: copied to an older system, it must at least
# start and run the processor check instead of failing in the loader on a missing GLIBCXX
# version. What stays shared and why:
# - glibc: the engine's threads need 2.34 (pthread_create and friends moved into libc there).
# - libgcc_s: every glibc system has it, while the static unwinder of g++ 12 calls
#   _dl_find_object and would raise the need to glibc 2.35.
# --gc-sections drops the parts of the C++ library nothing calls; std::random_device among
# them would otherwise ask for glibc 2.36 (arc4random).
option(VELMAR_STATIC_RUNTIME "Link the C++ library into release binaries" ON)
if(VELMAR_STATIC_RUNTIME AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT VELMAR_SANITIZE
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(velmar PRIVATE -static-libstdc++ -Wl,--gc-sections)
endif()

if(WIN32)
    # Windows: `cpack` in build-windows makes velmar-<version>-windows-<level>.zip, one folder
    # holding velmar.exe beside the documents and the opening sets, as Windows users unpack and
    # point their GUI at it. The level in the name says which processors run it.
    install(TARGETS velmar RUNTIME DESTINATION .)
    install(FILES README.md CHANGELOG.md LICENSE DESTINATION .)
    install(DIRECTORY docs/ DESTINATION docs)
    install(DIRECTORY openings/ DESTINATION openings)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME velmar-${PROJECT_VERSION}-windows-${VELMAR_BUILD_LEVEL})
else()
    install(TARGETS velmar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
    # The documents link to the opening sets, and their match commands read them.
    install(DIRECTORY openings/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/openings)
endif()

set(CPACK_PACKAGE_NAME velmar)
set(CPACK_PACKAGE_VENDOR "the Velmar authors")
set(CPACK_PACKAGE_CONTACT "the Velmar authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UCI chess engine with an NNUE evaluation")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmar is a chess engine for graphical interfaces and match managers that speak UCI.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_INSTALL_DIRECTORY velmar)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the libc6 version the binary needs, read from it
set(CPACK_STRIP_FILES ON)
include(CPack)
