#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# statement-count.sh BEFORE_BIN_DIR AFTER_BIN_DIR [PARTS] [INSTANCES]
#
# The statements and sessions one single-run pass costs the server, for two
# builds of quorlex side by side in one run on the same throwaway cluster
# (log_statement = all): PARTS small text attachments (20 by default), the
# texts reset between the two passes, INSTANCES instances (1 by default)
# sharing each pass. Each folder holds a quorlex binary; the
# worker of AFTER_BIN_DIR serves both. Run as root in the build root, e.g.
#   scripts/devroot bench/pass/statement-count.sh build-main/src build/src 40
set -euo pipefail
before=$(realpath "$1"); after=$(realpath "$2"); parts=${3:-20}; instances=${4:-1}
work=$(mktemp -d /tmp/quorlex-statements-XXXXXX)
trap 'setpriv --reuid=postgres --regid=postgres --init-groups -- "$bin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
chown postgres "$work"
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
as_pg() { setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"; }
as_pg "$bin/initdb" -D "$work/data" -U admin --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-locale \
    --no-sync >/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >> "$work/data/postgresql.conf" <<EOC
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$work'
fsync = off
log_statement = 'all'
log_connections = on
EOC
as_pg "$bin/pg_ctl" -D "$work/data" -l "$work/log" -w start >/dev/null
sql() { psql -h "$work" -p "$port" -U admin -X -q -v ON_ERROR_STOP=1 "$@"; }
sql -d postgres -c "CREATE ROLE q LOGIN PASSWORD 'q-Pa55'"
sql -d postgres -c "CREATE DATABASE m OWNER q"
sql -d m -c "SET ROLE q" -f "$(dirname "$0")/../../tests/common/mailstore.sql"
sql -d m -c "SET ROLE q; WITH h AS (INSERT INTO t_header (c_value) VALUES ('Content-Disposition: attachment') RETURNING c_id),
    p AS (INSERT INTO t_part (c_content, c_filename)
          SELECT lo_from_bytea(0, convert_to('text number ' || i, 'UTF8')), 'a' || i || '.txt'
          FROM generate_series(1, $parts) i RETURNING c_id)
    INSERT INTO r_part_header SELECT p.c_id, h.c_id FROM p, h"
cat > "$work/q.json" <<EOJ
{"dbHost": "127.0.0.1", "dbPort": $port, "dbUser": "q", "dbPassword": "Cq-Pa55", "dbSchema": "m",
 "period": 1, "oneShot": true, "forceAll": false}
EOJ
chmod 600 "$work/q.json"
for side in "before:$before" "after:$after"; do
    name=${side%%:*}; dir=${side#*:}
    sql -d m -c "UPDATE t_part SET c_text = NULL"
    from=$(wc -l < "$work/log")
    for i in $(seq "$instances"); do
        QUORLEX_KEY_FILE="$work/key" QUORLEX_EXTRACTOR="$after/quorlex-extractor" TMPDIR="$work" LANG=en_US.UTF-8 \
            "$dir/quorlex" "$work/q.json" > "$work/$name.$i.out" 2>&1 &
    done
    wait || true
    stored=$(sql -d m -t -A -c "SELECT count(*) FROM t_part WHERE c_text IS NOT NULL")
    statements=$(tail -n +$((from + 1)) "$work/log" | grep -c 'LOG:  \(statement\|execute\)' || true)
    sessions=$(tail -n +$((from + 1)) "$work/log" | grep -c 'connection authorized' || true)
    echo "$name: $instances instance(s), $stored of $parts stored, $statements statements, $sessions sessions"
done
