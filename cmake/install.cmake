# Install rules: the programs under their vornex- names, libvornex.a and
# libvornex.so with the public headers, a CMake package (find_package(vornex)
# gives vornex::vornex, the static library, and vornex::vornex_shared),
# pkg-config files, the manual pages and the Wireshark dissector. Included at
# the end of the top-level CMakeLists.txt, so every target (the client's too,
# when it is built) exists here.
#
# Installed anywhere but /usr, the pkg-config file and the CMake package put
# the library folder into the run path of the programs that link
# libvornex.so, so they run without LD_LIBRARY_PATH.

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
# libvornex.a is C++ inside: a program linked by the C compiler needs the C++
# run-time (and libm) from the package.
target_link_libraries(vornex INTERFACE $<INSTALL_INTERFACE:stdc++> $<INSTALL_INTERFACE:m>)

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
if(TARGET vornex-link)
  install(TARGETS vornex-link RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET vornex-ctl)
  install(TARGETS vornex-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET vornex-sim)
  install(TARGETS vornex-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Renamed programs are installed as files, which `cmake --install --strip`
# (and the package) would leave with their symbols: strip them here.
set(VORNEX_STRIP_CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program vornex-server vornex-client)
      set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/${program}")
      if(EXISTS "${path}")
        execute_process(COMMAND "@CMAKE_STRIP@" "${path}" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR "strip ${path}: ${status}")
        endif()
      endif()
    endforeach()
  endif()
]])
string(CONFIGURE "${VORNEX_STRIP_CODE}" VORNEX_STRIP_CODE @ONLY)
install(CODE "${VORNEX_STRIP_CODE}")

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

# In /usr the pkg-config files name their folders as they are and add no run
# path (the library is where the loader looks). Anywhere else the prefix is
# found from the file's own place, so `cmake --install --prefix` to any
# folder gives a working file, and programs get the library folder as their
# run path.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VORNEX_PC_PREFIX /usr)
  set(VORNEX_PC_RPATH "")
else()
  file(RELATIVE_PATH VORNEX_PC_PREFIX_FROM_PCDIR
    /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" VORNEX_PC_PREFIX_FROM_PCDIR "${VORNEX_PC_PREFIX_FROM_PCDIR}")
  set(VORNEX_PC_PREFIX "\${pcfiledir}/${VORNEX_PC_PREFIX_FROM_PCDIR}")
  set(VORNEX_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
# vornex links libvornex.so (what -lvornex finds), vornex-static libvornex.a.
configure_file(${CMAKE_CURRENT_LIST_DIR}/vornex.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornex.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vornex-static.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornex-static.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornex.pc ${CMAKE_CURRENT_BINARY_DIR}/vornex-static.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A manual page for each installed program; the package compresses them, as
# Debian does, and adds its copyright and changelog files.
file(GLOB VORNEX_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
if(VORNEX_PACKAGE)
  set(VORNEX_MAN_GZ)
  foreach(page ${VORNEX_MAN_PAGES})
    get_filename_component(name ${page} NAME)
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${page}
        ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz
      DEPENDS ${page} VERBATIM)
    list(APPEND VORNEX_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  endforeach()
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${CMAKE_CURRENT_LIST_DIR}/deb/changelog
      ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/deb/changelog VERBATIM)
  add_custom_target(package_docs ALL DEPENDS ${VORNEX_MAN_GZ}
    ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)
  install(FILES ${VORNEX_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${VORNEX_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The documents the manual pages and --help texts point at (docs/json.md,
# docs/events.md, ...), with the picture they show, in the package's
# documentation folder (share/doc/vornex).
file(GLOB VORNEX_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${VORNEX_DOCS} ${PROJECT_SOURCE_DIR}/docs/sim-curves.png
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The dissector goes where Wireshark looks for Lua plugins: LIBDIR/wireshark/
# plugins is the system's folder in /usr and the user's own in ~/.local.
set(VORNEX_LUA_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/vornex.lua DESTINATION ${VORNEX_LUA_DIR})

# vornex-plot reads captures with that dissector: its installed copy names
# the dissector's place relative to its own folder, so that it finds it in
# any prefix and in a package unpacked anywhere.
set(VORNEX_PLOT_SOURCE ${PROJECT_SOURCE_DIR}/plot/vornex-plot)
if(EXISTS ${VORNEX_PLOT_SOURCE})
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${VORNEX_LUA_DIR}")
    set(VORNEX_PLOT_LUA "${CMAKE_INSTALL_FULL_LIBDIR}/wireshark/plugins/vornex.lua")
  else()
    file(RELATIVE_PATH VORNEX_PLOT_LUA /root/${CMAKE_INSTALL_BINDIR}
      /root/${VORNEX_LUA_DIR}/vornex.lua)
  endif()
  file(READ ${VORNEX_PLOT_SOURCE} VORNEX_PLOT_TEXT)
  string(REPLACE "\nINSTALLED_LUA = None\n" "\nINSTALLED_LUA = \"${VORNEX_PLOT_LUA}\"\n"
    VORNEX_PLOT_INSTALLED "${VORNEX_PLOT_TEXT}")
  if(VORNEX_PLOT_INSTALLED STREQUAL VORNEX_PLOT_TEXT)
    message(FATAL_ERROR "plot/vornex-plot has no line 'INSTALLED_LUA = None' to fill in")
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/plot/installed/vornex-plot "${VORNEX_PLOT_INSTALLED}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VORNEX_PLOT_SOURCE})
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/plot/installed/vornex-plot
    DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The installation test installs this build: everything installed must be
# built before it runs.
if(TARGET install_test)
  foreach(installed server client vornex vornex_shared vornex-preload vornex-proxy
    vornex-link)
    if(TARGET ${installed})
      add_dependencies(install_test ${installed})
    endif()
  endforeach()
endif()

# The programs' test lists every program that is built when it is built.
if(TARGET programs_test AND TARGET vornex-proxy)
  add_dependencies(programs_test vornex-proxy)
endif()
if(TARGET programs_test AND TARGET vornex-link)
  add_dependencies(programs_test vornex-link)
endif()

# vornex-check, Python of the standard library only: its modules stay
# together in DATADIR/vornex/check, and bin/ holds a link to the program,
# which finds its modules beside the file the link names.
set(VORNEX_CHECK_FILES ${PROJECT_SOURCE_DIR}/check/checkcore.py ${PROJECT_SOURCE_DIR}/check/checkcases.py
  ${PROJECT_SOURCE_DIR}/check/checkreport.py)
if(EXISTS ${PROJECT_SOURCE_DIR}/check/vornex-check)
  set(VORNEX_CHECK_DIR ${CMAKE_INSTALL_DATADIR}/vornex/check)
  install(FILES ${VORNEX_CHECK_FILES} DESTINATION ${VORNEX_CHECK_DIR})
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/check/vornex-check DESTINATION ${VORNEX_CHECK_DIR})
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${VORNEX_CHECK_DIR}")
    set(VORNEX_CHECK_LINK "${CMAKE_INSTALL_FULL_DATADIR}/vornex/check/vornex-check")
  else()
    file(RELATIVE_PATH VORNEX_CHECK_LINK /root/${CMAKE_INSTALL_BINDIR}
      /root/${VORNEX_CHECK_DIR}/vornex-check)
  endif()
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${bin}\")
    file(CREATE_LINK \"${VORNEX_CHECK_LINK}\" \"\${bin}/vornex-check\" SYMBOLIC)
    message(STATUS \"Installing: \${bin}/vornex-check -> ${VORNEX_CHECK_LINK}\")")
endif()
