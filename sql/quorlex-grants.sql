-- SPDX-License-Identifier: GPL-3.0-or-later
--
-- Lets the quorlex role read every large object that it cannot read yet.
--
-- PostgreSQL checks large-object privileges object by object, and before
-- version 18 offers no default privileges for them: run this after the mail
-- server has stored new objects (from cron, say), in the mail store's
-- database, as a superuser or as the role that owns the objects:
--
--   psql -d mailstore -v role=quorlex -f quorlex-grants.sql
--
-- On PostgreSQL 18 and later, once is enough for the objects to come:
--   ALTER DEFAULT PRIVILEGES FOR ROLE mailserver GRANT SELECT ON LARGE OBJECTS TO quorlex;

\set ON_ERROR_STOP on
\if :{?role}
\else
\set role quorlex
\endif

SELECT format('GRANT SELECT ON LARGE OBJECT %s TO %I', m.oid, :'role')
FROM pg_largeobject_metadata AS m
WHERE NOT EXISTS (
    SELECT 1 FROM aclexplode(m.lomacl) AS a
    WHERE a.grantee = to_regrole(:'role') AND a.privilege_type = 'SELECT')
ORDER BY m.oid
\gexec
