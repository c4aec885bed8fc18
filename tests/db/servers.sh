#!/usr/bin/env bash
# Starts PostgreSQL, MariaDB and Redis for the database tests, each in a folder of its own under a
# fresh temporary folder, listening on loopback only, on free ports; `stop` ends them and removes
# the folder. The ports go to the file named by the second argument, as shell assignments.
#   servers.sh start ENV_FILE     servers.sh stop ENV_FILE
set -euo pipefail
action=$1
env_file=$2

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# PostgreSQL will not run as root: the server runs as nobody then.
as_server_user() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

stop_all() {
  [ -f "$env_file" ] || return 0
  # shellcheck disable=SC1090
  . "$env_file"
  if [ -n "${DB_DIR:-}" ] && [ -d "$DB_DIR" ]; then
    if [ -f "$DB_DIR/pg/data/postmaster.pid" ]; then
      as_server_user "$PG_BIN/pg_ctl" -D "$DB_DIR/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    for pidfile in "$DB_DIR/my/mariadbd.pid" "$DB_DIR/redis/redis.pid"; do
      if [ -f "$pidfile" ]; then
        pid=$(cat "$pidfile")
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
      fi
    done
    rm -rf "$DB_DIR"
  fi
  rm -f "$env_file"
}

if [ "$action" = stop ]; then
  stop_all
  exit 0
fi

stop_all
dir=$(mktemp -d "${TMPDIR:-/tmp}/molvane-db-servers-XXXXXX")
chmod 755 "$dir"
PG_BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
pg_port=$(free_port)
my_port=$(free_port)
redis_port=$(free_port)
cat >"$env_file" <<ENV
DB_DIR=$dir
PG_BIN=$PG_BIN
PG_PORT=$pg_port
MY_PORT=$my_port
REDIS_PORT=$redis_port
ENV
# A start that fails says where: the servers' own logs go to standard error before the folder goes.
on_error() {
  echo "servers.sh: failed at line $1" >&2
  for log in "$dir"/pg/initdb.log "$dir"/pg/log "$dir"/my/install.log "$dir"/my/error.log "$dir"/redis/log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  stop_all
}
trap 'on_error $LINENO' ERR

mkdir -p "$dir/pg"
[ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir/pg"
# Set-up steps may fail when several suites start servers at once (shared memory, a busy disk):
# each is tried again on a fresh data folder before the start gives up.
for try in 1 2 3; do
  if as_server_user "$PG_BIN/initdb" -D "$dir/pg/data" -A trust -U postgres --no-sync -E UTF8 >"$dir/pg/initdb.log" 2>&1; then
    break
  fi
  [ "$try" = 3 ] && false
  rm -rf "$dir/pg/data"
  sleep 1
done
# A port found free can be taken before the server binds it (other suites start servers too): each
# server is tried on a new port until it listens on its own.
set_port() { sed -i "s/^$1=.*/$1=$2/" "$env_file"; }
started=
for _ in 1 2 3 4 5; do
  if as_server_user "$PG_BIN/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/log" -w -t 60 \
    -o "-p $pg_port -k $dir/pg -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null; then
    started=1
    break
  fi
  pg_port=$(free_port)
  set_port PG_PORT "$pg_port"
done
[ -n "$started" ] || { cat "$dir/pg/log" >&2; exit 1; }

mkdir -p "$dir/my"
user_flag=()
[ "$(id -u)" = 0 ] && user_flag=(--user=root)
for try in 1 2 3; do
  if mariadb-install-db --no-defaults "${user_flag[@]}" --datadir="$dir/my/data" --skip-test-db \
    --auth-root-authentication-method=normal >"$dir/my/install.log" 2>&1; then
    break
  fi
  [ "$try" = 3 ] && false
  rm -rf "$dir/my/data"
  sleep 1
done
for _ in 1 2 3 4 5; do
  mariadbd --no-defaults "${user_flag[@]}" --datadir="$dir/my/data" --socket="$dir/my/sock" --port="$my_port" \
    --bind-address=127.0.0.1 --skip-grant-tables --skip-name-resolve --pid-file="$dir/my/mariadbd.pid" \
    --log-error="$dir/my/error.log" --innodb-buffer-pool-size=16M --max-allowed-packet=128M >/dev/null 2>&1 &
  my_pid=$!
  for _ in $(seq 1 300); do
    [ -S "$dir/my/sock" ] && [ -f "$dir/my/mariadbd.pid" ] && break
    kill -0 "$my_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -S "$dir/my/sock" ] && break
  my_port=$(free_port)
  set_port MY_PORT "$my_port"
done
[ -S "$dir/my/sock" ] || { cat "$dir/my/error.log" >&2; exit 1; }

mkdir -p "$dir/redis"
started=
for _ in 1 2 3 4 5; do
  rm -f "$dir/redis/log" "$dir/redis/redis.pid"
  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir/redis" \
    --pidfile "$dir/redis/redis.pid" --daemonize yes --logfile "$dir/redis/log" >/dev/null
  for _ in $(seq 1 100); do
    if grep -q "Ready to accept connections" "$dir/redis/log" 2>/dev/null; then
      started=1
      break
    fi
    grep -q "Failed listening\|Could not create server TCP" "$dir/redis/log" 2>/dev/null && break
    sleep 0.1
  done
  [ -n "$started" ] && break
  redis_port=$(free_port)
  set_port REDIS_PORT "$redis_port"
done
[ -n "$started" ] || { cat "$dir/redis/log" >&2; exit 1; }
trap - ERR
