# Run by cpack after the DEB generator (CPACK_POST_BUILD_SCRIPTS). The
# generator gives a package with a shared library under /usr/lib a postinst
# and a postrm that run ldconfig, and has no switch to leave them out; the
# package's ldconfig trigger (deb/triggers) already refreshes the loader's
# cache, and the scripts do nothing else. Each .deb's control archive is
# made again without the two scripts; its other members, the files, stay
# byte for byte as the generator made them.

find_program(VORNEX_AR ar REQUIRED)
find_program(VORNEX_TAR tar REQUIRED)

function(vornex_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${err}")
  endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${deb}.parts")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/control")
  execute_process(COMMAND ${VORNEX_AR} t "${deb}" OUTPUT_VARIABLE members RESULT_VARIABLE status)
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  list(GET members 0 first)
  if(NOT status EQUAL 0 OR NOT first STREQUAL "debian-binary" OR
     NOT "control.tar.gz" IN_LIST members)
    message(FATAL_ERROR "${deb}: not the package the generator makes (${members})")
  endif()
  vornex_run(${VORNEX_AR} x "${deb}" WORKING_DIRECTORY "${work}")
  execute_process(COMMAND ${VORNEX_TAR} -tzf ../control.tar.gz WORKING_DIRECTORY "${work}/control"
                  OUTPUT_VARIABLE entries RESULT_VARIABLE status)
  vornex_run(${VORNEX_TAR} -xzf ../control.tar.gz WORKING_DIRECTORY "${work}/control")
  string(REGEX REPLACE "\n$" "" entries "${entries}")
  string(REPLACE "\n" ";" entries "${entries}")
  set(kept)
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "./postinst" OR entry STREQUAL "./postrm")
      # Only what the generator writes: the guard and ldconfig.
      file(STRINGS "${work}/control/${entry}" lines)
      foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(NOT (line STREQUAL "" OR line MATCHES "^#" OR line STREQUAL "set -e" OR
                line MATCHES "^if \\[ \"\\$1\" = " OR line STREQUAL "ldconfig" OR
                line STREQUAL "fi"))
          message(FATAL_ERROR "${entry} does more than run ldconfig: '${line}'")
        endif()
      endforeach()
    else()
      list(APPEND kept "${entry}")
    endif()
  endforeach()
  file(REMOVE "${work}/control.tar.gz")
  vornex_run(${VORNEX_TAR} --format=gnu --owner=root:0 --group=root:0 -czf
             ../control.tar.gz ${kept} WORKING_DIRECTORY "${work}/control")
  file(REMOVE "${deb}")
  vornex_run(${VORNEX_AR} rc "${deb}" ${members} WORKING_DIRECTORY "${work}")
  file(REMOVE_RECURSE "${work}")
endforeach()
