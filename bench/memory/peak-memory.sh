#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Peak resident memory (VmHWM) of the quorlex service over one single-run
# pass holding one attachment of SIZE_MB, on a throwaway cluster. Run inside
# the build environment, as root, from the checkout:
#   scripts/devroot bash bench/memory/peak-memory.sh 200 text
#   scripts/devroot bash bench/memory/peak-memory.sh 300 text
# KIND is "text" (extracted, its text capped by maxTextMB) or "binary" (no
# plugin reads it). The attachment cap is the default 256 MiB.
set -euo pipefail
size_mb=${1:-200}
kind=${2:-text}
build=${BUILD:-build}
work=$(mktemp -d)
chown postgres "$work"
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
trap 'su postgres -s /bin/sh -c "$pgbin/pg_ctl -D $work/db -m immediate stop" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
su postgres -s /bin/sh -c "$pgbin/initdb -D $work/db -A trust >/dev/null && $pgbin/pg_ctl -D $work/db -o '-k $work -c listen_addresses=' -l $work/log start >/dev/null"
psql=(psql -h "$work" -U postgres -qtA -v ON_ERROR_STOP=1)
"${psql[@]}" -c "CREATE ROLE quorlex LOGIN" -c "CREATE DATABASE mailstore OWNER quorlex"
"${psql[@]}" -d mailstore -c "SET ROLE quorlex" -f tests/common/mailstore.sql >/dev/null
if [ "$kind" = text ]; then
    { yes 'Les élèves étudient la forêt en été, et la rivière aussi.' || true; } | head -c "$((size_mb * 1024 * 1024))" >"$work/attachment"
else
    head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/attachment"
fi
chmod 644 "$work/attachment"
oid=$("${psql[@]}" -d mailstore -c "SELECT lo_import('$work/attachment')" | tail -1)
"${psql[@]}" -d mailstore -c "ALTER LARGE OBJECT $oid OWNER TO quorlex"
rm "$work/attachment"
"${psql[@]}" -d mailstore -c "SET ROLE quorlex" -c "
    INSERT INTO t_header (c_value) VALUES ('Content-Disposition: attachment');
    INSERT INTO t_part (c_content, c_filename) VALUES ($oid, 'big.txt');
    INSERT INTO r_part_header SELECT p.c_id, h.c_id FROM t_part p, t_header h;"
cat >"$work/quorlex.json" <<JSON
{"dbHost": "$work", "dbPort": 5432, "dbUser": "quorlex", "dbPassword": "Cunused", "dbSchema": "mailstore",
 "period": 60, "oneShot": true, "forceAll": false, "extractTimeout": 600}
JSON
mkdir "$work/tmp"
start=$(date +%s.%N)
TMPDIR=$work/tmp QUORLEX_KEY_FILE=$work/quorlex.key LANG=C.UTF-8 "$build/src/quorlex" "$work/quorlex.json" >"$work/out" 2>&1 &
pid=$!
peak=0
while kill -0 "$pid" 2>/dev/null; do
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$hwm" ] && peak=$hwm
    sleep 0.05
done
wait "$pid" || true
end=$(date +%s.%N)
[ -n "${SHOW:-}" ] && cat "$work/out"
stored=$("${psql[@]}" -d mailstore -c "SELECT length(c_text), left(c_text, 80) FROM t_part" | tr '\n' ' ')
printf 'attachment %s MiB (%s): service peak VmHWM %s MiB, %.1f s; stored: %s\n' \
    "$size_mb" "$kind" "$((peak / 1024))" "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" "${stored:0:160}"
