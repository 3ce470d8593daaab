# Run by cmake --install: writes the installed tree's nginx server block and,
# unless the tree has them already, its gateway configuration (with the paths
# of this installation) and the start, end and error pages it names, so that
# an operator's changes to them are kept.
set(ZATWEB_HOME "${CMAKE_INSTALL_PREFIX}/${ZAT_INSTALL_HOME}")
set(ZATWEB_BIN "${ZATWEB_HOME}/bin")
set(LISTEN "${ZAT_NGINX_LISTEN}")
set(NGINX_LOGS "/var/log/nginx")
set(conf "$ENV{DESTDIR}${ZATWEB_HOME}/conf")
set(nginx "$ENV{DESTDIR}${ZATWEB_HOME}/nginx")

# The programs' built-in paths were fixed when the build was configured.
if(NOT ZATWEB_HOME STREQUAL ZAT_BUILT_HOME)
  message(WARNING "Installing into ${ZATWEB_HOME}, but the programs were built for "
          "${ZAT_BUILT_HOME}: their default configuration, template store, ServerRoot "
          "and start-up failure log lie there. Start them with ZATWEBCONFPATH="
          "${ZATWEB_HOME}/conf/zatweb.conf, or configure the build with "
          "-DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX} and build it again.")
endif()

message(STATUS "Installing: ${nginx}/nginx-zatweb.conf")
configure_file("${ZAT_SOURCE_DIR}/deploy/nginx-zatweb.conf" "${nginx}/nginx-zatweb.conf" @ONLY)
if(EXISTS "${conf}/zatweb.conf")
  message(STATUS "Up-to-date: ${conf}/zatweb.conf (kept as it is)")
else()
  message(STATUS "Installing: ${conf}/zatweb.conf")
  configure_file("${ZAT_SOURCE_DIR}/deploy/zatweb.conf" "${conf}/zatweb.conf" @ONLY)
endif()

foreach(page zatweb-start.htx zatweb-end.htx zatweb-error.htx)
  set(target "$ENV{DESTDIR}${ZATWEB_HOME}/htx/${page}")
  if(EXISTS "${target}")
    message(STATUS "Up-to-date: ${target} (kept as it is)")
  else()
    message(STATUS "Installing: ${target}")
    file(COPY "${ZAT_SOURCE_DIR}/deploy/htx/${page}" DESTINATION "$ENV{DESTDIR}${ZATWEB_HOME}/htx")
  endif()
endforeach()
