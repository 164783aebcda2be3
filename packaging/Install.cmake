# What `cmake --install` puts on a machine: the executable and its two
# links, the World tool, man pages, the systemd unit and bash completion.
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

install(PROGRAMS $<TARGET_FILE:kvtool_WorldBuilder> DESTINATION bin RENAME kelvorin-world)

# The dashboard: the service finds it from its own path when its home has
# no ui folder of its own.
install(FILES ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/app.js ${CMAKE_SOURCE_DIR}/ui/charts.js
  ${CMAKE_SOURCE_DIR}/ui/style.css DESTINATION share/kelvorin-one/ui)

install(FILES
  ${CMAKE_SOURCE_DIR}/docs/man/kelvorin-cli.1
  ${CMAKE_SOURCE_DIR}/docs/man/kelvorin-idtool.1
  ${CMAKE_SOURCE_DIR}/docs/man/kelvorin-world.1
  DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/docs/man/kelvorin-one.8 DESTINATION share/man/man8)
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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "liblz4-1, libhttp-parser2.9, libjsonparser1.1, libstdc++6, libc6")
set(CPACK_STRIP_FILES ON)
include(CPack)
