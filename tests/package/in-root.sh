#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Runs inside a fresh Debian 13 root (tests/package/install-test): the
# operator's path from `apt install ./quorlex_*.deb` to a stored text, then
# removal and purge.
#
#  1. installs the package's dependencies and PostgreSQL, and notes every
#     path of the system;
#  2. installs the package with apt: nothing else may come with it; checks
#     the account, the configuration's owner and mode, the state folder, the
#     unit (verified, enabled, not started), the libraries found;
#  3. makes a mail store on a throwaway PostgreSQL server with real
#     attachments, encrypts the role's password with the installed
#     quorlex-password and the service's key file, edits the installed
#     configuration for that store, and runs the unit's command with -o 1
#     as the account quorlex, in the unit's environment; checks the stored
#     texts;
#  4. reinstalls (the upgrade path of the maintainer scripts), removes and
#     purges, and checks that nothing of the package is left but the account.
set -euo pipefail
deb=$1
checkout=$2
data=$checkout/tests/data

export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
while read -r name; do unset "$name"; done < <(compgen -e | grep '^PG' || true)

step() { printf '== %s\n' "$*"; }
fail() { printf 'install test: FAILED: %s\n' "$*" >&2; exit 1; }
apt_get() { apt-get -q -y -o Dpkg::Use-Pty=0 --no-install-recommends "$@" </dev/null; }
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 ~ /^.i/ { print $2 }' | sort; }

# Every path of the system but the volatile ones and this test's own.
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
        -o -path "$checkout" -o -path /var/cache -o -path /var/log -o -path /var/lib/apt \
        -o -path /var/lib/dpkg \) -prune -o -print | sort
}

step "dependencies of $(basename "$deb") and PostgreSQL"
apt_get update >/tmp/apt.log 2>&1 || { tail -n 20 /tmp/apt.log; fail "apt-get update"; }
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
apt_get satisfy "$depends" "$recommends" postgresql systemd man-db >>/tmp/apt.log 2>&1 \
    || { tail -n 30 /tmp/apt.log; fail "installing the dependencies"; }
before_packages=$(installed)
snapshot >/tmp/before.paths

step "apt install $(basename "$deb")"
apt_get install "$deb" >/tmp/install.log 2>&1 || { cat /tmp/install.log; fail "installing the package"; }
grep -E '^(Setting up|Unpacking) ' /tmp/install.log | sed 's/^/   /'
added=$(comm -13 <(echo "$before_packages") <(installed) | tr '\n' ' ')
[ "$added" = "quorlex " ] || fail "installing the package added [$added], not only quorlex"
status=$(dpkg-query -W -f='${db:Status-Abbrev}' quorlex)
[ "$status" = "ii " ] || fail "quorlex is '$status' after installation, not 'ii'"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
for path in /usr/bin/quorlex /usr/bin/quorlex-password /usr/bin/quorlex-admin /usr/libexec/quorlex/quorlex-extractor; do
    [ -x "$path" ] || fail "$path is missing or not executable"
    if ldd "$path" | grep -q 'not found'; then ldd "$path"; fail "$path misses libraries"; fi
done
for plugin in /usr/lib/"$multiarch"/quorlex/extractors/*.so; do
    if ldd "$plugin" | grep -q 'not found'; then ldd "$plugin"; fail "$plugin misses libraries"; fi
done
[ -f /usr/share/quorlex/sql/quorlex-grants.sql ] || fail "no grants file"
[ -f /usr/share/quorlex/sql/quorlex-search.sql ] || fail "no search file"
[ -f /usr/share/doc/quorlex/search.md ] || fail "no search guide"
# The unit's commands exist and its manual pages are found.
systemd-analyze verify /usr/lib/systemd/system/quorlex.service || fail "systemd-analyze verify refuses the unit"

IFS=: read -r _ _ uid gid _ home shell < <(getent passwd quorlex) || fail "no account quorlex"
[ "$uid" -lt 1000 ] || fail "quorlex is no system account (uid $uid)"
[ "$home" = /var/lib/quorlex ] || fail "the home of quorlex is $home"
case $shell in */nologin|/bin/false) ;; *) fail "quorlex has the login shell $shell" ;; esac
getent group quorlex >/dev/null || fail "no group quorlex"
[ "$(stat -c '%U:%G %a' /etc/quorlex/quorlex.json)" = "root:quorlex 640" ] \
    || fail "/etc/quorlex/quorlex.json is $(stat -c '%U:%G %a' /etc/quorlex/quorlex.json), not root:quorlex 640"
grep -qx /etc/quorlex/quorlex.json /var/lib/dpkg/info/quorlex.conffiles || fail "the configuration is no conffile"
[ "$(stat -c '%U:%G %a' /var/lib/quorlex)" = "quorlex:quorlex 700" ] \
    || fail "/var/lib/quorlex is $(stat -c '%U:%G %a' /var/lib/quorlex 2>&1)"
[ -L /etc/systemd/system/multi-user.target.wants/quorlex.service ] || fail "the unit is not enabled"
# Not started: no maintainer script starts it; an upgrade only restarts a running one.
if grep -nE 'deb-systemd-invoke|systemctl' /var/lib/dpkg/info/quorlex.postinst | grep -E '\b(start|restart)\b' \
    | grep -v 'try-restart'; then
    fail "the postinst starts the service"
fi
echo "   installed: account quorlex ($uid), configuration root:quorlex 640, unit enabled, not started"

step "a mail store on a throwaway PostgreSQL server"
. "$checkout/scripts/throwaway-pg.sh"
pg=/tmp/pg
pg_throwaway_start "$pg" admin || fail "$pg_error"
trap 'pg_throwaway_stop "$pg"' EXIT
psql_admin() { "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg" -p "$port" -U admin "$@"; }

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=\n')
QUORLEX_TEST_PASSWORD=$password psql_admin -d postgres <<'SQL'
\getenv password QUORLEX_TEST_PASSWORD
CREATE ROLE mailserver NOLOGIN;
CREATE ROLE quorlex LOGIN PASSWORD :'password';
CREATE DATABASE mailstore OWNER mailserver;
SQL
{ echo 'SET ROLE mailserver;'; cat "$checkout/tests/common/mailstore.sql"; } | psql_admin -d mailstore -f - >/dev/null

# file under tests/data | t_part.c_filename | words its stored text must hold
attachments=(
    "plugins/pdf/french.pdf|Référence Debian.pdf|répertoire"
    "extractor/document.odt|minutes.odt|glacier retreating eleven metres"
    "extractor/document.docx|contract.docx|glacier retreating"
    "plugins/html/windows-1252.html|newsletter.html|Ce qu’est Debian"
    "plugins/rtf/french.rtf|lettre.rtf|Conformément à la tradition UNIX"
    "plugins/containers/documents.zip|documents.zip|--- docs/survey.odt"
    "plugins/containers/winmail.dat|winmail.dat|trente kilos de miel"
)
sql_text() { local s=${1//\'/\'\'}; printf "'%s'" "$s"; }
{
    echo 'SET ROLE mailserver;'
    for entry in "${attachments[@]}"; do
        IFS='|' read -r file name _ <<<"$entry"
        [ -f "$data/$file" ] || fail "missing fixture $data/$file"
        echo "\\lo_import $(sql_text "$data/$file")"
        echo "INSERT INTO t_part (c_content, c_filename) VALUES (:LASTOID, $(sql_text "$name")) RETURNING c_id AS part \\gset"
        echo "INSERT INTO t_header (c_value) VALUES ($(sql_text "Content-Disposition: attachment; filename=\"$name\"")) RETURNING c_id AS header \\gset"
        echo "INSERT INTO r_part_header VALUES (:part, :header);"
    done
    echo 'RESET ROLE;'
    echo 'GRANT SELECT ON t_part, t_header, r_part_header TO quorlex;'
    echo 'GRANT UPDATE (c_text) ON t_part TO quorlex;'
} | psql_admin -d mailstore -f - >/dev/null
psql_admin -d mailstore -v role=quorlex -f /usr/share/quorlex/sql/quorlex-grants.sql >/dev/null
echo "   PostgreSQL on 127.0.0.1:$port, ${#attachments[@]} attachments"

step "the operator's configuration: an encrypted password and the store's settings"
as_quorlex() {
    setpriv --reuid=quorlex --regid=quorlex --init-groups -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 QUORLEX_KEY_FILE=/var/lib/quorlex/quorlex.key "$@"
}
encrypted=$(printf '%s\n' "$password" | as_quorlex quorlex-password) || fail "quorlex-password failed"
case $encrypted in E?*) ;; *) fail "quorlex-password printed '$encrypted', no E form" ;; esac
[ "$(stat -c '%U %a' /var/lib/quorlex/quorlex.key)" = "quorlex 600" ] || fail "the key file is not quorlex's alone"
# Edited in place, as an editor does: the owner and mode stay.
cat >/etc/quorlex/quorlex.json <<JSON
{
    "dbHost": "127.0.0.1",
    "dbPort": $port,
    "dbUser": "quorlex",
    "dbPassword": "$encrypted",
    "dbSchema": "mailstore",
    "period": 5,
    "oneShot": false,
    "forceAll": false
}
JSON
[ "$(stat -c '%U:%G %a' /etc/quorlex/quorlex.json)" = "root:quorlex 640" ] || fail "editing changed the configuration's owner or mode"

# The unit's own command line and environment (%S is /var/lib), with -o 1:
# the key file it names must be the one quorlex-password used above.
unit=/usr/lib/systemd/system/quorlex.service
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
mapfile -t environment < <(sed -n 's/^Environment=//p' "$unit" | sed 's|%S|/var/lib|g')
[ "${#command[@]}" -ge 2 ] || fail "no ExecStart in the unit"
step "${command[0]} -o 1 ${command[*]:1} with ${environment[*]}, as the account quorlex"
set +e
setpriv --reuid=quorlex --regid=quorlex --init-groups -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    "${environment[@]}" "${command[0]}" -o 1 "${command[@]:1}" >/tmp/quorlex.out 2>/tmp/quorlex.err
status=$?
set -e
sed 's/^/   /' /tmp/quorlex.out /tmp/quorlex.err
[ "$status" -eq 0 ] || fail "quorlex exited with status $status"
grep -q "Number of attachments to process: ${#attachments[@]}" /tmp/quorlex.out || fail "the pass did not select the ${#attachments[@]} attachments"
# Nothing on standard error: no failure, and no warning of Qt or a plugin
# in the journal of a clean system.
[ ! -s /tmp/quorlex.err ] || fail "the pass wrote to standard error"
for entry in "${attachments[@]}"; do
    IFS='|' read -r file name words <<<"$entry"
    text=$(psql_admin -d mailstore -At -v name="$name" <<<"SELECT c_text FROM t_part WHERE c_filename = :'name'")
    [ -n "$text" ] || fail "no text stored for $name"
    if [ -n "$words" ] && ! grep -qF -- "$words" <<<"$text"; then
        printf '%s\n' "$text" | head -n 20
        fail "the text of $name lacks \"$words\""
    fi
    echo "   $name: $(wc -c <<<"$text") bytes of text${words:+, with \"$words\"}"
done

step "quorlex-admin status on the same configuration and key, as the account quorlex"
setpriv --reuid=quorlex --regid=quorlex --init-groups -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    "${environment[@]}" quorlex-admin status /etc/quorlex/quorlex.json --json >/tmp/admin.out 2>/tmp/admin.err ||
    { cat /tmp/admin.out /tmp/admin.err; fail "quorlex-admin status failed"; }
sed 's/^/   /' /tmp/admin.out
grep -A1 '"backlog"' /tmp/admin.out | grep -q '"parts": 0' || fail "quorlex-admin sees a backlog after the pass"
[ ! -s /tmp/admin.err ] || fail "quorlex-admin wrote to standard error"

step "quorlex-admin check: the grants of the operator's guide are all there"
setpriv --reuid=quorlex --regid=quorlex --init-groups -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    "${environment[@]}" quorlex-admin check /etc/quorlex/quorlex.json >/tmp/check.out 2>/tmp/check.err ||
    { cat /tmp/check.out /tmp/check.err; fail "quorlex-admin check found something to change"; }
sed 's/^/   /' /tmp/check.out
tail -n 1 /tmp/check.out | grep -qx 'Nothing to change' || fail "quorlex-admin check did not end with its verdict"
[ ! -s /tmp/check.err ] || fail "quorlex-admin check wrote to standard error"

step "reinstall, then remove: the configuration and the key stay"
apt_get install --reinstall "$deb" >/tmp/reinstall.log 2>&1 || { cat /tmp/reinstall.log; fail "reinstalling"; }
grep -q "\"dbPort\": $port" /etc/quorlex/quorlex.json || fail "reinstalling replaced the edited configuration"
[ "$(stat -c '%U:%G %a' /etc/quorlex/quorlex.json)" = "root:quorlex 640" ] || fail "reinstalling changed the configuration's owner or mode"
apt_get remove quorlex >/tmp/remove.log 2>&1 || { cat /tmp/remove.log; fail "removing"; }
[ ! -e /usr/bin/quorlex ] || fail "removal left /usr/bin/quorlex"
[ -f /etc/quorlex/quorlex.json ] || fail "removal took the configuration"
[ -f /var/lib/quorlex/quorlex.key ] || fail "removal took the key file"

step "purge: nothing of the package is left but the account"
apt_get purge quorlex >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; fail "purging"; }
dpkg-query -W -f='${db:Status-Abbrev}' quorlex 2>/dev/null | grep -q '^[a-z]i' && fail "quorlex is still installed"
snapshot >/tmp/after.paths
left=$(comm -13 /tmp/before.paths /tmp/after.paths | grep -vxE '/etc/(passwd|group|shadow|gshadow)-' || true)
[ -z "$left" ] || { printf '   %s\n' $left; fail "the purge left paths behind"; }
if grep -rl quorlex /var/lib/dpkg/statoverride /var/lib/systemd 2>/dev/null; then
    fail "the purge left a statoverride or a systemd state of quorlex"
fi
getent passwd quorlex >/dev/null || fail "the purge removed the account (files elsewhere may still be its own)"
echo "   left: the account and group quorlex, as policy keeps them"
step "install test passed"
