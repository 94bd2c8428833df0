-- SPDX-License-Identifier: GPL-3.0-or-later
-- The tables of the mail store that quorlex reads and updates.
CREATE TABLE t_part (
    c_id bigserial PRIMARY KEY,
    c_content oid,
    c_filename text,
    c_text text
);
CREATE TABLE t_header (
    c_id bigserial PRIMARY KEY,
    c_value text NOT NULL
);
CREATE TABLE r_part_header (
    c_part bigint NOT NULL REFERENCES t_part (c_id),
    c_header bigint NOT NULL REFERENCES t_header (c_id),
    PRIMARY KEY (c_part, c_header)
);
