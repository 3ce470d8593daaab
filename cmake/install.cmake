# Installation: the five programs and the directories that their built-in
# defaults name, under PREFIX/zatweb (/usr/local/zatweb with the default
# prefix; the built-in defaults name the tree of the prefix the build was
# configured with), laid out as scripts/stack.sh lays out a run directory:
#
#   bin/      zatweb, zatwebconfig, formbake, htxgen, zatshm
#   conf/     zatweb.conf (written once, never replaced), keybar.html: the
#             gateway's, which the editor's user may write
#   nginx/    nginx-zatweb.conf (nginx's server block with this tree's paths),
#             zatwebconfig-413.html (its answer to a post past the editor's
#             bound), nginx.d/, htpasswd: nginx's, which only root may write
#   htdocs/   static files nginx serves (zatweb.css)
#   htx/      regular template store with the start, end and error pages
#             (written once, never replaced)
#   cache/    screen formats converted on demand
#   work/     working directory of workers and editor
#   logs/     gateway log                 run/    FastCGI sockets
#   doc/      configuration reference and deployment notes
#
# and the page engine's built-in template directory (ZAT_TEMPLATE_DIR).
set(home ${ZAT_INSTALL_HOME})

install(TARGETS zatweb zatwebconfig formbake htxgen zatshm RUNTIME DESTINATION ${home}/bin)
foreach(dir conf nginx/nginx.d htdocs htx cache work logs run)
  install(DIRECTORY DESTINATION ${home}/${dir})
endforeach()
# The template directory when it lies under the prefix (else it is the operator's).
file(RELATIVE_PATH tmpl ${CMAKE_INSTALL_PREFIX} ${ZAT_TEMPLATE_DIR})
if(NOT tmpl MATCHES "^\\.\\.")
  install(DIRECTORY DESTINATION ${tmpl})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/deploy/htdocs/zatweb.css DESTINATION ${home}/htdocs)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/keybar.html DESTINATION ${home}/conf)
install(FILES ${ZAT_EDITOR_413_PAGE} DESTINATION ${home}/nginx)
install(FILES ${CMAKE_SOURCE_DIR}/docs/configuration.md ${CMAKE_SOURCE_DIR}/docs/deployment.md
        DESTINATION ${home}/doc)

# The files that name this tree's paths are written at install time, when the
# prefix is known (cmake --install --prefix may change it).
install(CODE "set(ZAT_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
              set(ZAT_INSTALL_HOME \"${home}\")
              set(ZAT_BUILT_HOME \"${ZAT_HOME}\")
              set(ZAT_NGINX_LISTEN \"${ZAT_NGINX_LISTEN}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_tree.cmake)
