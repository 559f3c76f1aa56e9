# Install rules: the programs under their vornex- names, libvornex.a and
# libvornex.so with the public headers, a CMake package (find_package(vornex)
# gives vornex::vornex, the static library, and vornex::vornex_shared), a
# pkg-config file and the Wireshark dissector. Included at the end of the top-level CMakeLists.txt, so
# every target (the client's too, when it is built) exists here.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VORNEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornex)

# A library built with the sanitizers needs their run-time in every program
# that links it; say so in the package and in the pkg-config file.
set(VORNEX_PC_LINK_FLAGS "")
if(VORNEX_SANITIZE)
  target_link_options(vornex INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  target_link_options(vornex_shared INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  set(VORNEX_PC_LINK_FLAGS " -fsanitize=address,undefined")
endif()

# The build tree keeps the short names scripts use (build/server,
# build/client/client); installed, the programs say what they are.
install(PROGRAMS $<TARGET_FILE:server> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vornex-server)
if(TARGET client)
  install(PROGRAMS $<TARGET_FILE:client> DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME vornex-client)
endif()
if(TARGET vornex-proxy)
  install(TARGETS vornex-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET vornex-ctl)
  install(TARGETS vornex-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set_target_properties(vornex_shared PROPERTIES EXPORT_NAME vornex_shared)
install(TARGETS vornex vornex_shared EXPORT vornexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The public headers, all C and C++: the call interface, in_cksum, and the
# PDU layout with the flag values.
install(FILES
    ${PROJECT_SOURCE_DIR}/libvornex/vornex.h
    ${PROJECT_SOURCE_DIR}/libvornex/vornex_pdu.h
    ${PROJECT_SOURCE_DIR}/checksum.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libvornex)

install(EXPORT vornexTargets
  NAMESPACE vornex::
  DESTINATION ${VORNEX_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vornexConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornexConfig.cmake
  INSTALL_DESTINATION ${VORNEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/vornexConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/vornexConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/vornexConfigVersion.cmake
  DESTINATION ${VORNEX_INSTALL_CMAKEDIR})

# The prefix is found from the file's own place, so `cmake --install --prefix`
# to anywhere gives a working file.
file(RELATIVE_PATH VORNEX_PC_PREFIX_FROM_PCDIR
  /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" VORNEX_PC_PREFIX_FROM_PCDIR "${VORNEX_PC_PREFIX_FROM_PCDIR}")
# vornex links libvornex.so (what -lvornex finds), vornex-static libvornex.a.
configure_file(${CMAKE_CURRENT_LIST_DIR}/vornex.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornex.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vornex-static.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornex-static.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornex.pc ${CMAKE_CURRENT_BINARY_DIR}/vornex-static.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A manual page for each installed program.
file(GLOB VORNEX_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
install(FILES ${VORNEX_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/vornex.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vornex/wireshark)

# The installation test installs this build: everything installed must be
# built before it runs.
if(TARGET install_test)
  foreach(installed server client vornex vornex_shared vornex-preload vornex-proxy)
    if(TARGET ${installed})
      add_dependencies(install_test ${installed})
    endif()
  endforeach()
endif()

# The programs' test lists every program that is built when it is built.
if(TARGET programs_test AND TARGET vornex-proxy)
  add_dependencies(programs_test vornex-proxy)
endif()
