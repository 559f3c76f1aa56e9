# The Debian package (CPack's DEB generator): `make package` configures a tree
# of its own with the prefix /usr and VORNEX_PACKAGE=ON, so that the libraries
# land in the multiarch folder (/usr/lib/x86_64-linux-gnu), and runs cpack
# there. The package holds what `cmake --install` installs and starts no
# service: it ships no unit or init script and no maintainer script; the
# loader's cache is refreshed by the ldconfig trigger.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vornex maintainers <maintainers@users.noreply.c-seed-3c894b91.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reliable file transfer over UDP, with fault injection")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vornex-server receives files over a small reliable transfer protocol carried
in UDP datagrams (selective reject, RR/SREJ, an EOF handshake);
vornex-client sends them. Every datagram passes through libvornex, a
fault-injection library that numbers and traces it and, at a set rate, drops
or garbles it, reproducibly from a seed.
.
The package also holds vornex-run, which loads the same engine into any
dynamically linked program, vornex-proxy, a seeded impairing UDP relay,
vornex-link, which puts the same seeded network between two network
namespaces for every IP protocol, TCP included, vornex-sim, which runs the
client's sender and the server's receiver over a simulated path in virtual
time, the same on every run, vornex-plot, which draws a transfer, the
library with its headers, pkg-config and CMake files, a Wireshark dissector
of the protocol, and the documents in /usr/share/doc/vornex.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vornex_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C and C++ run-times come from dpkg-shlibdeps; vornex-plot is Python.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
# tshark reads captures for vornex-plot and chromium renders its --png.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark, chromium")
# A shlibs file for libvornex.so.0, and the ldconfig trigger that Debian
# asks of a package with shared libraries. CPack adds a postinst and a
# postrm that run ldconfig as well, which the trigger makes redundant
# (lintian: maintscript-calls-ldconfig); deb/no-ldconfig-scripts.cmake takes
# them out of the built package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/triggers)
if(NOT CMAKE_VERSION VERSION_LESS 3.19)  # CPACK_POST_BUILD_SCRIPTS
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/no-ldconfig-scripts.cmake)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
