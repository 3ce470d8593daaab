#!/usr/bin/env bash
# Starts and stops a whole zatweb stack on loopback, in a run directory of its own:
# the simulated session server (zatsim), the gateway workers and the configuration
# editor (spawn-fcgi + multiwatch) and nginx in front, with the server block of
# deploy/nginx-zatweb.conf. Used by scripts/demo.sh and the end-to-end tests.
#
#   stack.sh start  --bin DIR --run RUN_DIR [--workers N] [--conf TEMPLATE]
#                   [--sim PROGRAM] [--scenarios DIR] [--formats DIR] [--htx DIR]
#                   [--sim-opt OPT]... [--sim-time-limit SEC]   (the simulator ends by itself
#                   after SEC seconds, 3600 by default, so that a stack left behind by a
#                   broken test does not keep it running)
#                   [--nginx-include FILE]   (more directives for nginx's server block)
#                   [--nginx-connections N]  (nginx's worker_connections, 64)
#                   [--nginx-workers N]      (nginx's worker_processes, 1)
#                   [--addressed]   (each worker on a socket of its own, run/zatweb-<i>.sock,
#                   started by a spawn-fcgi line of its own, and reached through an nginx
#                   server block of its own: "start" prints WORKER_URL=... for each, the
#                   first one being URL; so a test sends each request to the worker it names)
#   stack.sh stop   --run RUN_DIR
#   stack.sh reconf --run RUN_DIR        (zatweb -reconf in the workers' directory)
#   stack.sh table-key --run RUN_DIR     (the session table's key, eight hexadecimal digits)
#   stack.sh stop-pool  --run RUN_DIR    (the gateway workers only, as docs/deployment.md
#   stack.sh start-pool --run RUN_DIR     stops and starts them; nginx and the rest stay)
#
# DIR is a build directory or the bin/ directory of an installed tree (then --sim
# names the simulator, which is not installed). The run directory is laid out as an
# installed tree: conf/ (zatweb.conf, keybar.html), nginx/ (nginx-zatweb.conf,
# zatwebconfig-413.html, nginx.d/, htpasswd; here also nginx's prefix with its
# wrapper configuration and logs), work/ (the working directory of workers and editor: the session table key
# and latestmcsdata/), logs/ (gateway log, sim record), htx/ (regular template
# store), cache/ (converted formats), htdocs/ (static files), run/ (sockets); besides
# those stack.env (ports, pids, the editor's login).
# "start" prints URL=... of the gateway. Files already in htdocs/, the end and error
# pages in htx/ and conf/keybar.html are kept, so an installed tree starts with its own.
#
# A configuration template may use @RUN@, @SIMPORT@, @HTX@ and @CACHE@.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(dirname "$here")"
cmd="${1:-}"; shift || true
bin="" run="" workers=2 conf="" sim="" zatweb="" scenarios="$src/tests/fixtures/sim" formats="$src/tests/fixtures/t3z"
htx="$src/tests/e2e/htx"
sim_opts=()
sim_time_limit=3600
nginx_include=""
nginx_connections=64
nginx_workers=1
addressed=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --run) run="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --conf) conf="$2"; shift 2 ;;
    --sim) sim="$2"; shift 2 ;;
    --scenarios) scenarios="$2"; shift 2 ;;
    --formats) formats="$2"; shift 2 ;;
    --htx) htx="$2"; shift 2 ;;
    --sim-opt) sim_opts+=("$2"); shift 2 ;;
    --sim-time-limit) sim_time_limit="$2"; shift 2 ;;
    --nginx-connections) nginx_connections="$2"; shift 2 ;;
    --nginx-workers) nginx_workers="$2"; shift 2 ;;
    --addressed) addressed=1; shift ;;
    --nginx-include) nginx_include="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
    --editor) shift ;;   # the editor always runs; accepted for older callers
    *) echo "stack.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$run" ] || { echo "stack.sh: --run is required" >&2; exit 2; }
# Every command works on the absolute run directory, as the processes' working
# directories and the files it wrote name it ("start" makes it first).
[ -d "$run" ] && run="$(cd "$run" && pwd)"

# N free loopback ports (one by default), all different.
free_ports() {
  python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "${1:-1}"
}

pid_of() { [ -f "$1" ] && tr -dc '0-9' <"$1" || true; }

# How long a wait for an event may take (a process started or gone, a file
# written): a minute, which a busy machine keeps, as the tests' EVENT_BOUND
# (tests/e2e/waits.py). Each wait asks again until its event holds or this
# time has passed; none is bounded by a count of tries.
event_bound=60

# Whether process $1 runs. A zombie has ended: it only waits to be reaped, and
# its parent (init, for most of what the stack starts) may do that late.
running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  case "${stat%% *}" in Z|X|"") return 1 ;; esac
  return 0
}

# Whether none of the given processes runs.
none_running() {
  local p
  for p in "$@"; do
    if running "$p"; then return 1; fi
  done
  return 0
}

# Runs "$@" again every tenth of a second until it succeeds, for at most the
# event bound; its last status.
eventually() {
  local deadline=$((SECONDS + event_bound))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Set when a process did not end even after KILL: "stop" then fails, once it
# has done all the rest.
unended=0

# The programs of a build directory or of an installed bin/ directory, and the
# page nginx gives for a post past the editor's bound, which the build writes
# beside the editor and the install puts into nginx/.
find_programs() {
  if [ -x "$bin/zatweb" ]; then
    zatweb="$bin/zatweb" editor="$bin/zatwebconfig" too_large_page="$(dirname "$bin")/nginx/zatwebconfig-413.html"
  else
    zatweb="$bin/gateway/main/zatweb" editor="$bin/editor/main/zatwebconfig"
    too_large_page="$bin/editor/main/zatwebconfig-413.html"
  fi
  [ -n "$sim" ] || sim="$bin/tests/sim/zatsim"
}

# An nginx login for the configuration editor: user "admin" and a fresh
# password, in a format that nginx reads ({SSHA}).
write_htpasswd() {
  python3 - "$run/nginx/htpasswd" "$run/stack.env" <<'PY'
import base64, hashlib, os, secrets, sys
password = secrets.token_urlsafe(12)
salt = os.urandom(8)
digest = base64.b64encode(hashlib.sha1(password.encode() + salt).digest() + salt).decode()
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    f.write("admin:{SSHA}%s\n" % digest)
with open(sys.argv[2], "a") as f:
    f.write("EDITOR_USER=admin\nEDITOR_PASSWORD=%s\n" % password)
PY
}

# The deployment documentation's server block with this run's paths, listening on
# $2 and passing to the workers' socket $3 (run/zatweb.sock by default).
server_conf() {
  local template="$1" port="$2" socket="${3:-}"
  sed -e "s|@ZATWEB_HOME@|$run|g" -e "s|@ZATWEB_BIN@|$(dirname "$zatweb")|g" \
      -e "s|@LISTEN@|127.0.0.1:$port|g" -e "s|@NGINX_LOGS@|$run/nginx/logs|g" \
      -e "s|unix:$run/run/zatweb.sock;|unix:${socket:-$run/run/zatweb.sock};|" "$template"
}

# nginx's configuration: the server block of the deployment documentation; with
# --addressed a block of its own for each worker (the first one's on $1, the
# others' on the further ports of WORKER_PORTS in stack.env).
write_nginx_conf() {
  local port="$1" user="" extra="" i=1 p
  if [ "$addressed" = 1 ]; then
    server_conf "$src/deploy/nginx-zatweb.conf" "$port" "$(worker_socket 1)" >"$run/nginx/nginx-zatweb.conf"
    # The further blocks without the access log's format, which is defined once.
    awk '/^server \{/ { on = 1 } on' "$src/deploy/nginx-zatweb.conf" >"$run/nginx/worker-block.in"
    for p in $(env_value WORKER_PORTS); do
      if [ "$i" -gt 1 ]; then
        server_conf "$run/nginx/worker-block.in" "$p" "$(worker_socket "$i")" >"$run/nginx/worker-$i.conf"
        extra="$extra  include $run/nginx/worker-$i.conf;"$'\n'
      fi
      i=$((i + 1))
    done
    rm -f "$run/nginx/worker-block.in"
  else
    server_conf "$src/deploy/nginx-zatweb.conf" "$port" >"$run/nginx/nginx-zatweb.conf"
  fi
  # nginx resolves "include fastcgi_params" beside its configuration file.
  ln -sf /etc/nginx/fastcgi_params "$run/nginx/fastcgi_params"
  [ "$(id -u)" -eq 0 ] && user="user root root;"
  cat >"$run/nginx/nginx.conf" <<EOF
$user
worker_processes $nginx_workers;
pid $run/nginx/nginx.pid;
error_log $run/nginx/logs/error.log;
events { worker_connections $nginx_connections; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $run/nginx/logs/access.log;
  client_body_temp_path $run/nginx/tmp/body;
  fastcgi_temp_path $run/nginx/tmp/fastcgi;
  proxy_temp_path $run/nginx/tmp/proxy;
  uwsgi_temp_path $run/nginx/tmp/uwsgi;
  scgi_temp_path $run/nginx/tmp/scgi;
  include $run/nginx/nginx-zatweb.conf;
$extra}
EOF
}

write_conf() {
  local simport="$1" out="$run/conf/zatweb.conf"
  if [ -n "$conf" ]; then
    sed -e "s|@RUN@|$run|g" -e "s|@SIMPORT@|$simport|g" -e "s|@HTX@|$run/htx|g" \
        -e "s|@CACHE@|$run/cache|g" "$conf" >"$out"
    return
  fi
  cat >"$out" <<EOF
<?xml version="1.0" encoding="ISO-8859-1"?>
<ZwConf>
  <LogFile VALUE="$run/logs/zatweb.log" OPTIONS="h3MKwt"/>
  <ServerAdmin VALUE="webmaster@localhost"/>
  <RegularStore VALUE="$run/htx"/>
  <Cache VALUE="$run/cache"/>
  <OnPRENPage VALUE="zatweb-end.htx"/>
  <OnErrorPage VALUE="zatweb-error.htx"/>
  <ThisLocap VALUE="WEBGW"/>
  <AdditionalHtml VALUE="$run/conf/keybar.html"/>
  <DefaultStylesheet VALUE="/static/zatweb.css"/>
  <InstanceCleanup VALUE="600"/>
  <SystemCleanup VALUE="900"/>
  <MaxSessions VALUE="64"/>
  <Locap NAME="SIM1" ADDRESS="127.0.0.1" PORT="$simport" DEFAULT="yes"/>
  <Transaction NAME="DEMO" ID="DEMO" LOCAP="SIM1"/>
  <AppGroup URL="/demo/" NAME="demo" HTML="start.htx"/>
</ZwConf>
EOF
}

start() {
  bin="$(cd "$bin" && pwd)"
  find_programs
  [ -x "$zatweb" ] || { echo "stack.sh: no zatweb under $bin" >&2; exit 1; }
  [ -x "$sim" ] || { echo "stack.sh: no simulator at $sim (--sim)" >&2; exit 1; }
  mkdir -p "$run"/{conf,work,logs,htx,cache,htdocs,run,nginx/nginx.d,nginx/logs,nginx/tmp}
  run="$(cd "$run" && pwd)"
  [ -d "$htx" ] && cp -f "$htx"/*.htx "$htx"/*.t3i "$run/htx/" 2>/dev/null || true
  local f
  # The end and error pages an installed tree has (its own ones are kept).
  for f in "$src"/deploy/htx/*.htx; do [ -e "$run/htx/${f##*/}" ] || cp "$f" "$run/htx/"; done
  for f in "$src"/deploy/htdocs/*; do [ -e "$run/htdocs/${f##*/}" ] || cp "$f" "$run/htdocs/"; done
  [ -e "$run/conf/keybar.html" ] || cp "$src/deploy/keybar.html" "$run/conf/"
  [ -n "$nginx_include" ] && cp -f "$nginx_include" "$run/nginx/nginx.d/stack-extra.conf"
  # stack.env holds the editor's password.
  (umask 077 && : >"$run/stack.env")
  echo "ZATWEB=$zatweb" >>"$run/stack.env"
  echo "LOCK_PREFIX=$(lock_prefix)" >>"$run/stack.env"

  # The session server.
  rm -f "$run/sim.port"
  "$sim" --locap SIM1 --scenarios "$scenarios" --formats "$formats" \
      --log "$run/logs/zatsim.log" --port-file "$run/sim.port" --time-limit "$sim_time_limit" \
      "${sim_opts[@]}" >"$run/logs/zatsim.out" 2>&1 &
  echo "SIMPID=$!" >>"$run/stack.env"
  local simpid=$!
  sim_up() { [ -s "$run/sim.port" ] || ! running "$simpid"; }
  eventually sim_up || true
  [ -s "$run/sim.port" ] || { echo "stack.sh: zatsim did not start" >&2; cat "$run/logs/zatsim.out" >&2; stop; exit 1; }
  local simport; simport="$(cat "$run/sim.port")"
  echo "SIMPORT=$simport" >>"$run/stack.env"
  write_conf "$simport"

  echo "WORKERS=$workers" >>"$run/stack.env"
  echo "ADDRESSED=$addressed" >>"$run/stack.env"
  : >"$run/logs/spawn.out"
  start_pool || { stop; exit 1; }
  # The editor likewise, in the same working directory, so that its saves
  # reach the workers' session table.
  if [ -x "$editor" ]; then
    [ -f "$too_large_page" ] || { echo "stack.sh: no $too_large_page (build zatwebconfig)" >&2; stop; exit 1; }
    [ "$too_large_page" -ef "$run/nginx/zatwebconfig-413.html" ] || cp -f "$too_large_page" "$run/nginx/"
    write_htpasswd
    ZATWEBCONFPATH="$run/conf/zatweb.conf" spawn-fcgi -s "$run/run/zatwebconfig.sock" -M 0600 \
        -d "$run/work" -P "$run/editor-spawn.pid" -- /usr/bin/multiwatch -f 1 -t 0 -- \
        "$editor" >>"$run/logs/spawn.out" 2>&1 \
      || { echo "stack.sh: spawn-fcgi failed for the editor" >&2; cat "$run/logs/spawn.out" >&2; stop; exit 1; }
  fi

  # nginx in front, with its own prefix and the deployment's server block
  # (with --addressed one for each worker, on a port of its own).
  local ports port
  if [ "$addressed" = 1 ]; then ports="$(free_ports "$workers")"; else ports="$(free_ports)"; fi
  port="${ports%% *}"
  [ "$addressed" = 1 ] && echo "WORKER_PORTS=$ports" >>"$run/stack.env"
  write_nginx_conf "$port"
  nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -g 'daemon on;' 2>>"$run/logs/nginx.out" \
    || { echo "stack.sh: nginx failed" >&2; cat "$run/logs/nginx.out" >&2; stop; exit 1; }
  # The daemon writes its pid file once it has left the starting process.
  eventually test -s "$run/nginx/nginx.pid" \
    || { echo "stack.sh: nginx wrote no pid file" >&2; cat "$run/nginx/logs/error.log" >&2; stop; exit 1; }
  echo "PORT=$port" >>"$run/stack.env"
  echo "URL=http://127.0.0.1:$port/"
  if [ "$addressed" = 1 ]; then
    for port in $ports; do echo "WORKER_URL=http://127.0.0.1:$port/"; done
  fi
}

# The gateway workers as docs/deployment.md starts them: spawn-fcgi binds the
# socket and starts multiwatch on it, which keeps the workers alive. "-t 0": a
# worker that ends (request limit, new program file) is restarted however often
# that happens; by default multiwatch gives up on one that ends 3 times within 10 s.
# With --addressed, one such line for each worker, each with a socket of its own,
# all in the same working directory (so on one session table).
start_pool() {
  local i
  if [ "$addressed" = 1 ]; then
    for i in $(seq 1 "$workers"); do
      spawn_workers "$(worker_socket "$i")" "$run/spawn-$i.pid" 1 || return 1
    done
  else
    spawn_workers "$run/run/zatweb.sock" "$run/spawn.pid" "$workers"
  fi
}

spawn_workers() {
  local socket="$1" pidfile="$2" count="$3"
  ZATWEBCONFPATH="$run/conf/zatweb.conf" spawn-fcgi -s "$socket" -M 0600 \
      -d "$run/work" -P "$pidfile" -- /usr/bin/multiwatch -f "$count" -t 0 -- \
      "$zatweb" >>"$run/logs/spawn.out" 2>&1 \
    || { echo "stack.sh: spawn-fcgi failed" >&2; cat "$run/logs/spawn.out" >&2; return 1; }
}

worker_socket() { echo "$run/run/zatweb-$1.sock"; }

# The pid files of the pool's spawned watchers: one, or one for each worker.
pool_pid_files() {
  local f
  for f in "$run/spawn.pid" "$run"/spawn-*.pid; do [ -f "$f" ] && echo "$f"; done
}

stop_pool() {
  local f
  for f in $(pool_pid_files); do stop_spawned "$f"; done
}

# Waits until each of the given processes has ended. Those that still run
# after the event bound get KILL and are waited for again; one that outlasts
# that too is told on standard error (and fails "stop" in the end).
wait_gone() {
  local live=() p
  for p in "$@"; do [ -n "$p" ] && live+=("$p"); done
  [ ${#live[@]} -eq 0 ] && return 0
  eventually none_running "${live[@]}" && return 0
  for p in "${live[@]}"; do
    if running "$p"; then
      echo "stack.sh: P$p still runs $event_bound s after TERM: KILL" >&2
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
  eventually none_running "${live[@]}" && return 0
  for p in "${live[@]}"; do
    if running "$p"; then echo "stack.sh: P$p still runs after KILL" >&2; fi
  done
  unended=1
}

# Stops a pool as docs/deployment.md says: TERM to the spawned multiwatch, which
# sends its workers their signal and ends once they have. The session cleaner is
# not part of the pool: it goes on and lets go of nothing the pool needs.
stop_spawned() {
  local watcher workers p
  watcher="$(pid_of "$1")"
  [ -n "$watcher" ] || return 0
  workers="$(pgrep -P "$watcher" 2>/dev/null || true)"
  kill -TERM "$watcher" 2>/dev/null || return 0
  # shellcheck disable=SC2086
  wait_gone "$watcher" $workers
}

# The cleaner's pid from the gateway log (it is not a child of the spawner).
cleaner_pids() {
  grep -ho 'Cleaner process started, P[0-9]*' "$run"/logs/zatweb*.log 2>/dev/null | sed 's/.*P//' | sort -u || true
}

# Sends TERM to the given pids and waits for them (see wait_gone).
end_all() {
  local live=() p
  for p in "$@"; do
    [ -n "$p" ] && [ "$p" -gt 1 ] 2>/dev/null && kill -TERM "$p" 2>/dev/null && live+=("$p")
  done
  wait_gone "${live[@]}"
}

# The log server's pid (from its pid file).
log_server_pids() {
  local f
  for f in "$run"/logs/.pid.*; do [ -f "$f" ] && pid_of "$f"; done
}

# Gateway processes working in this stack's directory: workers, cleaners
# (which are not children of the spawner) and "-reconf" runs. Not the log
# server: it ends last, so that their last lines start no new one (a new
# server begins a new log file).
gateway_pids() {
  local p servers; servers=" $(log_server_pids | tr '\n' ' ') "
  for p in $( [ -n "$zatweb" ] && pgrep -f "^$zatweb" 2>/dev/null || true) $(cleaner_pids); do
    case "$servers" in *" $p "*) continue ;; esac
    if [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$run/work" ]; then echo "$p"; fi
  done | sort -u
}

# The build's ZAT_LOCK_FILE, from the build directory (for an installed tree, that
# of the simulator).
lock_prefix() {
  local cache="$bin/CMakeCache.txt"
  [ -f "$cache" ] || cache="${sim%/tests/sim/zatsim}/CMakeCache.txt"
  sed -n 's/^ZAT_LOCK_FILE:[A-Z]*=//p' "$cache" 2>/dev/null || true
}

# The session table's key: ftok of work/ with 'j', in eight hexadecimal digits.
# (In the shell: a python3 started three times in a stop takes seconds on a
# busy machine.)
table_key() {
  [ -d "$run/work" ] || return 0
  local dev ino
  read -r dev ino < <(stat -c '%d %i' "$run/work")
  printf '%08x\n' $(( (0x6a << 24) | ((dev & 0xff) << 16) | (ino & 0xffff) ))
}

# The session table's lock file: the build's ZAT_LOCK_FILE, a dot and the key.
lock_file() {
  local prefix key
  prefix="$(sed -n 's/^LOCK_PREFIX=//p' "$run/stack.env" 2>/dev/null || true)"
  key="$(table_key)"
  [ -n "$prefix" ] && [ -n "$key" ] || return 0
  echo "$prefix.$key"
}

# The session table's segment, once nothing is attached to it: left behind, a
# later run whose work/ gets the same key (inode numbers are reused) would
# start with this run's table.
remove_table() {
  local key; key="$(table_key)"
  [ -n "$key" ] || return 0
  ipcs -m | awk -v k="0x$key" '$1 == k && $6 == 0 { print $2 }' | while read -r id; do
    ipcrm -m "$id" 2>/dev/null || true
  done
}

# The key of System V segment $1 as ipcs shows it (0x and eight hex digits).
segment_key() {
  ipcs -m | awk -v id="$1" '$2 == id { print $1 }'
}

stop() {
  [ -d "$run" ] || return 0
  # The front first, then the pools as documented.
  end_all "$(pid_of "$run/nginx/nginx.pid")"
  stop_pool
  stop_spawned "$run/editor-spawn.pid"
  # Then what a stopped installation keeps running: the cleaner, which would
  # end once the table has been idle SystemCleanup seconds (a test stack does
  # not wait for that), and the log server after it. A worker started while
  # the spawner went down may have forked a new cleaner: they are asked for
  # again until none is left, for at most the event bound (each round waits
  # for those it ended).
  local left deadline=$((SECONDS + event_bound))
  while left="$(gateway_pids || true)"; [ -n "$left" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "stack.sh: gateway processes still appear: $(echo $left)" >&2
      unended=1
      break
    fi
    # shellcheck disable=SC2086
    end_all $left
  done
  local others=()
  for p in $(log_server_pids); do others+=("$p"); done
  [ -f "$run/stack.env" ] && others+=("$(sed -n 's/^SIMPID=//p' "$run/stack.env")")
  end_all "${others[@]}"
  # The log server's pid file and FIFO outlive it, and so does an id file
  # that a worker killed while it wrote one left aside.
  rm -f "$run"/logs/.pid.* "$run"/logs/.fifo.* "$run"/logs/.shmid.*
  # The segment logs/.shmid names, when it is this run's table (an id may have
  # been reused by another table since).
  if [ -f "$run/logs/.shmid" ]; then
    local id; id="$(pid_of "$run/logs/.shmid")"
    if [ -n "$id" ] && [ "$(segment_key "$id")" = "0x$(table_key)" ]; then
      ipcrm -m "$id" 2>/dev/null || true
    fi
    rm -f "$run/logs/.shmid"
  fi
  local lock; lock="$(lock_file)"
  [ -n "$lock" ] && rm -f "$lock"
  remove_table
  rm -f "$run/run/zatweb.sock" "$run"/run/zatweb-*.sock "$run/run/zatwebconfig.sock"
}

reconf() {
  zatweb="$(sed -n 's/^ZATWEB=//p' "$run/stack.env")"
  (cd "$run/work" && ZATWEBCONFPATH="$run/conf/zatweb.conf" "$zatweb" -reconf)
}

env_value() { sed -n "s/^$1=//p" "$run/stack.env" 2>/dev/null || true; }

case "$cmd" in
  start) start; echo "BIN=$bin" >>"$run/stack.env" ;;
  stop) [ -f "$run/stack.env" ] && zatweb="$(env_value ZATWEB)"; stop; exit "$unended" ;;
  reconf) reconf ;;
  table-key) table_key ;;
  stop-pool) stop_pool; exit "$unended" ;;
  start-pool) zatweb="$(env_value ZATWEB)"; workers="$(env_value WORKERS)"
              addressed="$(env_value ADDRESSED)"; start_pool ;;
  *) echo "usage: stack.sh start|stop|reconf|table-key|stop-pool|start-pool --run DIR [...]" >&2; exit 2 ;;
esac
