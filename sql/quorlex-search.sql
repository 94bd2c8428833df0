-- SPDX-License-Identifier: GPL-3.0-or-later
--
-- Searching the texts quorlex stores in t_part.c_text, with PostgreSQL
-- alone: word search in French and English, accents ignored, and substring
-- search. docs/search.md has the queries that use these indexes and what
-- each costs on a million parts. quorlex needs none of this.
--
-- Run it once, in the mail store's database, as the owner of t_part (who
-- may create the extensions pg_trgm and unaccent: both are trusted, so the
-- database owner or a role with CREATE on the database can):
--
--   psql -d mailstore -f quorlex-search.sql
--
-- Each index can be left out: -v trigram=off, -v french=off, -v english=off
-- (all on by default). -v parts=mail.t_part names the parts table where the
-- search path does not; the functions and configurations go to the first
-- schema of the search path. Running the file again changes nothing that
-- exists.
--
-- A search for a common word stays fast only while its bitmap of matches
-- fits in work_mem: give the role the mail store searches with at least
-- the size of t_part divided by 128, e.g. ALTER ROLE webmail SET work_mem
-- = '16MB' for a million parts (docs/search.md, "More work_mem for the
-- searches"). This file sets nothing of the kind.
--
-- CONCURRENTLY builds each index without blocking the mail server's
-- writes; it cannot run inside a transaction block, so run the file as it
-- is. A failed concurrent build leaves an INVALID index behind: drop it
-- and run the file again.

\set ON_ERROR_STOP on
\if :{?parts}
\else
\set parts t_part
\endif
\if :{?trigram}
\else
\set trigram on
\endif
\if :{?french}
\else
\set french on
\endif
\if :{?english}
\else
\set english on
\endif

CREATE EXTENSION IF NOT EXISTS unaccent;
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- unaccent(text) is only STABLE (it looks its dictionary up by name at each
-- call), and an index expression must be IMMUTABLE. This wrapper names the
-- dictionary with its schema, and BEGIN ATOMIC resolves both when it is
-- created, so no search path changes what it does.
SELECT format($f$
CREATE OR REPLACE FUNCTION quorlex_unaccent(text) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
BEGIN ATOMIC
    SELECT %1$s.unaccent(%2$L::regdictionary, $1);
END$f$, extnamespace::regnamespace, extnamespace::regnamespace || '.unaccent')
FROM pg_extension WHERE extname = 'unaccent'
\gexec

-- Text search configurations that drop accents before stemming, so that
-- "repertoire" finds "répertoire" and "élève" finds "eleve". to_tsvector
-- with a named configuration is IMMUTABLE: the indexes below are
-- expressions on it.
SELECT format('CREATE TEXT SEARCH CONFIGURATION %I (COPY = %s)', name, source)
FROM (VALUES ('quorlex_fr', 'pg_catalog.french'), ('quorlex_en', 'pg_catalog.english')) AS c (name, source)
WHERE NOT EXISTS (SELECT 1 FROM pg_ts_config AS t
                  WHERE t.cfgname = c.name AND t.cfgnamespace = current_schema()::regnamespace)
\gexec
SELECT format('ALTER TEXT SEARCH CONFIGURATION %I ALTER MAPPING FOR hword, hword_part, word WITH %s.unaccent, %s',
              name, extnamespace::regnamespace, stemmer)
FROM (VALUES ('quorlex_fr', 'french_stem'), ('quorlex_en', 'english_stem')) AS c (name, stemmer),
     pg_extension
WHERE extname = 'unaccent'
\gexec

-- GIN builds are much faster with room to sort in; this session only.
SET maintenance_work_mem = '256MB';

-- Substring search, case and accents ignored:
--   WHERE quorlex_unaccent(c_text) ILIKE quorlex_unaccent('%répert%')
-- The pattern needs three characters in a row for the index to help.
\if :trigram
CREATE INDEX CONCURRENTLY IF NOT EXISTS t_part_text_trgm_idx
    ON :parts USING gin (quorlex_unaccent(c_text) gin_trgm_ops);
\endif

-- Word search, stemmed, accents ignored:
--   WHERE to_tsvector('quorlex_fr', left(c_text, 100000))
--         @@ websearch_to_tsquery('quorlex_fr', 'répertoire "base de données"')
-- A tsvector holds at most 1 MB of distinct words, and a text over that
-- would make quorlex's update of it fail: the indexes cover the first
-- 100,000 characters of each text (about 40 pages); the trigram index
-- covers all of it.
\if :french
CREATE INDEX CONCURRENTLY IF NOT EXISTS t_part_text_fr_idx
    ON :parts USING gin (to_tsvector('quorlex_fr', left(c_text, 100000)));
\endif
\if :english
CREATE INDEX CONCURRENTLY IF NOT EXISTS t_part_text_en_idx
    ON :parts USING gin (to_tsvector('quorlex_en', left(c_text, 100000)));
\endif
