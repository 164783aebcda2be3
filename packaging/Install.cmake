# What `cmake --install` puts on a machine: the executable and its two
# links, the World tool, the intercept library, man
# pages, the systemd unit, bash completion and the state directory.
# Every step fails the install loudly instead of leaving a half-installed
# tool set behind.

# The links only after the executable is in place, so the directory exists.
foreach(alias kelvorin-idtool kelvorin-cli)
  install(CODE "
    set(kv_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    message(STATUS \"Installing: \${kv_bin}/${alias} -> kelvorin-one\")
    file(CREATE_LINK kelvorin-one \"\${kv_bin}/${alias}\" RESULT kv_link_result SYMBOLIC)
    if(NOT kv_link_result EQUAL 0)
      message(FATAL_ERROR \"cannot create \${kv_bin}/${alias}: \${kv_link_result}\")
    endif()")
endforeach()

# The intercept library in a private library directory (the multiarch one
# on Debian, so no ldconfig run is needed for it); `kelvorin-cli run` looks
# there, relative to its own bin/.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(KV_INTERCEPT_INSTALL_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/kelvorin-one)
else()
  set(KV_INTERCEPT_INSTALL_DIR lib/kelvorin-one)
endif()
install(TARGETS kelvorin-intercept LIBRARY DESTINATION ${KV_INTERCEPT_INSTALL_DIR})
set_property(SOURCE ${CMAKE_SOURCE_DIR}/cli/RunCommand.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS KV_INTERCEPT_INSTALL_DIR="${KV_INTERCEPT_INSTALL_DIR}")

# The dashboard: the service finds it from its own path when its home has
# no ui folder of its own.
install(FILES ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/app.js ${CMAKE_SOURCE_DIR}/ui/charts.js
  ${CMAKE_SOURCE_DIR}/ui/style.css DESTINATION share/kelvorin-one/ui)

install(PROGRAMS $<TARGET_FILE:kvtool_WorldBuilder> DESTINATION bin RENAME kelvorin-world)
# `--strip` (and the package) strips targets only; this one is a renamed file.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/kelvorin-world\"
                    RESULT_VARIABLE kv_strip_result)
    if(NOT kv_strip_result EQUAL 0)
      message(FATAL_ERROR \"cannot strip kelvorin-world: \${kv_strip_result}\")
    endif()
  endif()")

# The service's home, as the unit's StateDirectory makes it: owner only.
install(DIRECTORY DESTINATION /var/lib/kelvorin-one
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The package's documentation: copyright and changelog, as Debian wants them;
# and why the state directory is not 0755.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/kelvorin-one)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
  RENAME kelvorin-one)
install(CODE "
  set(kv_doc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc/kelvorin-one\")
  file(MAKE_DIRECTORY \"\${kv_doc}\")
  execute_process(COMMAND gzip -9nc \"${CMAKE_SOURCE_DIR}/packaging/changelog\"
                  OUTPUT_FILE \"\${kv_doc}/changelog.gz\" RESULT_VARIABLE kv_gzip_result)
  if(NOT kv_gzip_result EQUAL 0)
    message(FATAL_ERROR \"cannot write \${kv_doc}/changelog.gz: \${kv_gzip_result}\")
  endif()")

# Man pages go compressed (gzip -9n: the same bytes on every build).
set(kv_man_pages kelvorin-cli.1 kelvorin-idtool.1 kelvorin-world.1 kelvorin-one.8)
set(kv_man_outputs)
foreach(page ${kv_man_pages})
  set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/docs/man/${page} > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page} VERBATIM)
  list(APPEND kv_man_outputs ${out})
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${out} DESTINATION share/man/man${section})
endforeach()
add_custom_target(kv_man_pages ALL DEPENDS ${kv_man_outputs})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kelvorin-cli.bash
  DESTINATION share/bash-completion/completions RENAME kelvorin-cli)

# The unit names the installed executable, so it is written at install
# time, when the prefix is final (a package build installs under /usr).
install(CODE "
  set(kv_unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/kelvorin-one.service.in\" kv_unit)
  string(REPLACE \"@KV_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/bin\" kv_unit \"\${kv_unit}\")
  message(STATUS \"Installing: \${kv_unit_dir}/kelvorin-one.service\")
  file(MAKE_DIRECTORY \"\${kv_unit_dir}\")
  file(WRITE \"\${kv_unit_dir}/kelvorin-one.service\" \"\${kv_unit}\")")

# A .deb: `cpack -G DEB` in the build directory. It carries no maintainer
# scripts, so installing it starts and enables nothing.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvorin-one)
set(CPACK_PACKAGE_VENDOR "Kelvorin One")
set(CPACK_PACKAGE_CONTACT "Kelvorin One maintainers <maintainers@kelvorin-one.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "peer-to-peer virtual Ethernet node")
# The summary is the first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Every node has a cryptographic identity and joins virtual Ethernet
networks whose members reach each other directly over UDP, through NATs
with the help of root servers, or relayed. Programs use a network through
a kernel device or, without root, through a user-space TCP/IP stack and a
launcher that preloads an intercept library. Includes the service, its
query and identity tools, the World tool for private root servers, man
pages, bash completion and a systemd unit (not enabled on install).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries linked are found by dpkg-shlibdeps; the stack is loaded at
# run time, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "liblwip0")
set(CPACK_STRIP_FILES ON)
include(CPack)
