# The Debian package, made by `cpack -G DEB` from a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/package-test). It holds what `cmake --install` installs: the program, its credential-store
# module, the completion scripts and the manual page, and kelto-mcp (the MCP server for agents) with its
# manual page.
set(CPACK_PACKAGE_NAME kelto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kelto developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line client for media generation, for agents and people")
# The program finds its module in the library directory of the prefix it was built for.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries the program and the module link are found by dpkg-shlibdeps, so the list follows any
# change in how they are linked. libcurl and libcrypto are loaded with dlopen and invisible to it: 7.85
# brings the protocol options the HTTP layer sets (CURLOPT_PROTOCOLS_STR), 7.80 the pre-request callback;
# libssl3 holds libcrypto.so.3.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libssl3 (>= 3.0.0)")
# TLS needs the system's roots; a sign-in needs a Secret Service on the session bus.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)
