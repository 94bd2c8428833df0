-- SPDX-License-Identifier: GPL-3.0-or-later
--
-- Lets the quorlex role read the large objects of the mail store's parts
-- (those named by t_part.c_content) that it cannot read yet, and no other.
--
-- PostgreSQL checks large-object privileges object by object: run this
-- after the mail server has stored new parts (from cron, say), in the mail
-- store's database, as a superuser or as the role that owns the objects:
--
--   psql -d mailstore -v role=quorlex -f quorlex-grants.sql
--
-- (-v parts=mail.t_part names the parts table where the search path does not.)
--
-- PostgreSQL 18 and later also offer, once for the objects to come:
--   ALTER DEFAULT PRIVILEGES FOR ROLE mailserver GRANT SELECT ON LARGE OBJECTS TO quorlex;
-- but that grants every large object the mail server's role creates, parts
-- or not: only where that role stores nothing else in large objects.

\set ON_ERROR_STOP on
\if :{?role}
\else
\set role quorlex
\endif
\if :{?parts}
\else
\set parts t_part
\endif

SELECT format('GRANT SELECT ON LARGE OBJECT %s TO %I', m.oid, :'role')
FROM pg_largeobject_metadata AS m
WHERE m.oid IN (SELECT p.c_content FROM :parts AS p WHERE p.c_content IS NOT NULL)
  AND NOT EXISTS (
    SELECT 1 FROM aclexplode(m.lomacl) AS a
    WHERE a.grantee = to_regrole(:'role') AND a.privilege_type = 'SELECT')
ORDER BY m.oid
\gexec
