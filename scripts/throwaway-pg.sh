# SPDX-License-Identifier: GPL-3.0-or-later
#
# A throwaway PostgreSQL cluster of the newest server installed, in a folder
# of the caller's. Sourced by scripts/demo.d/run and tests/package/in-root.sh
# (bash).
#
#   pg_throwaway_start DIR ADMIN
#       makes DIR (mode 0700) and a cluster in DIR/data whose superuser is
#       ADMIN (trust on the socket, passwords over TCP), then starts it on a
#       free loopback port with its socket in DIR, its log in DIR/server.log,
#       tuned for data that does not matter. As root the server runs as
#       postgres. Sets pgbin and port. On failure it shows the log's tail on
#       standard error, sets pg_error and returns 1.
#   pg_throwaway_stop DIR
#       stops that server.
#   as_postgres CMD...
#       runs CMD as the server's account (postgres as root, else oneself).

as_postgres() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"
    else
        "$@"
    fi
}

pg_throwaway_start() {
    local dir=$1 admin=$2
    local data=$dir/data
    pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [ -z "$pgbin" ] || [ ! -x "$pgbin/initdb" ]; then
        pg_error="no PostgreSQL server under /usr/lib/postgresql/*/bin"
        return 1
    fi
    if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
        pg_error="running as root, but there is no postgres account to run the server"
        return 1
    fi
    mkdir -m 0700 "$dir" || { pg_error="cannot make $dir"; return 1; }
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
    if ! (cd "$dir" && as_postgres "$pgbin/initdb" -D "$data" -U "$admin" --auth-local=trust \
        --auth-host=scram-sha-256 -E UTF8 --no-locale --no-sync --no-instructions) >"$dir/initdb.log" 2>&1; then
        tail -n 20 "$dir/initdb.log" >&2
        pg_error="initdb failed"
        return 1
    fi
    as_postgres sh -c 'echo "include = '\''throwaway.conf'\''" >> "$1"' sh "$data/postgresql.conf"

    # A random free loopback port; another process may take it first, hence the retries.
    local attempt
    for attempt in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
        cat >"$data/throwaway.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 20
CONF
        if [ "$(id -u)" -eq 0 ]; then chown postgres: "$data/throwaway.conf"; fi
        if (cd "$dir" && as_postgres "$pgbin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 -s start) \
            >/dev/null 2>&1; then
            return 0
        fi
    done
    tail -n 20 "$dir/server.log" >&2 || true
    pg_error="the server did not start"
    return 1
}

pg_throwaway_stop() {
    (cd "$1" && as_postgres "$pgbin/pg_ctl" -D "$1/data" -m fast -w -s stop) >/dev/null 2>&1 || true
}
