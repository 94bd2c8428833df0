-- SPDX-License-Identifier: GPL-3.0-or-later
--
-- Indexes that keep quorlex's two statements cheap on a large mail store.
-- quorlex creates nothing itself: run this once, in the mail store's
-- database, as the tables' owner (docs/scale.md has the measurements):
--
--   psql -d mailstore -f quorlex-indexes.sql
--
-- CONCURRENTLY builds each index without blocking the mail server's writes;
-- it cannot run inside a transaction block, so run the file as it is.

-- Each attachment's text is written by "UPDATE t_part SET c_text=...
-- WHERE c_content=N". Without this index every such statement reads the
-- whole of t_part.
CREATE INDEX CONCURRENTLY IF NOT EXISTS t_part_content_idx ON t_part (c_content);

-- The selection looks for header lines with regular expressions, which no
-- ordinary index can answer. A partial index whose predicate is the
-- selection's condition word for word holds just the qualifying lines, and
-- the planner reads it instead of matching every header row. Keep the
-- predicate as it is: the planner uses the index only when it can prove
-- that the query's condition implies it, which here means the same
-- expression.
CREATE INDEX CONCURRENTLY IF NOT EXISTS t_header_attachment_idx ON t_header (c_id)
    WHERE (c_value ~* 'filename' or c_value ~* 'attachment') AND NOT (c_value ~* 'inline');
