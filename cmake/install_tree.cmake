# Run by cmake --install: writes the installed tree's nginx server block and,
# unless the tree has one already, its gateway configuration, both with the
# paths of this installation.
set(ZATWEB_HOME "${CMAKE_INSTALL_PREFIX}/${ZAT_INSTALL_HOME}")
set(ZATWEB_BIN "${ZATWEB_HOME}/bin")
set(LISTEN "${ZAT_NGINX_LISTEN}")
set(conf "$ENV{DESTDIR}${ZATWEB_HOME}/conf")
set(nginx "$ENV{DESTDIR}${ZATWEB_HOME}/nginx")

message(STATUS "Installing: ${nginx}/nginx-zatweb.conf")
configure_file("${ZAT_SOURCE_DIR}/deploy/nginx-zatweb.conf" "${nginx}/nginx-zatweb.conf" @ONLY)
if(EXISTS "${conf}/zatweb.conf")
  message(STATUS "Up-to-date: ${conf}/zatweb.conf (kept as it is)")
else()
  message(STATUS "Installing: ${conf}/zatweb.conf")
  configure_file("${ZAT_SOURCE_DIR}/deploy/zatweb.conf" "${conf}/zatweb.conf" @ONLY)
endif()
