-- Alarm snapshot tables. Safe to run again.

-- One row per snapshot package ever ingested; "file_name" is how a package is recognised as done.
CREATE TABLE IF NOT EXISTS "alarm_snapshot"."site_alarm_snapshot_file_record" (
    "id"            bigserial PRIMARY KEY,
    "code_type"     integer,
    "file_name"     text      NOT NULL,
    "file_url"      text      NOT NULL,
    "sn"            text      NOT NULL,
    "log_time"      timestamp NOT NULL,
    "start_time"    timestamp NOT NULL,
    "end_time"      timestamp NOT NULL,
    "complete_time" timestamp NOT NULL,
    -- 0 analysing, 1 complete, -1 failed
    "state"         smallint  NOT NULL
);

-- Every ingestion first looks its package up by name.
CREATE INDEX IF NOT EXISTS "site_alarm_snapshot_file_record_file_name_idx"
    ON "alarm_snapshot"."site_alarm_snapshot_file_record" ("file_name");

-- One row per decoded snapshot.
CREATE TABLE IF NOT EXISTS "alarm_snapshot"."site_alarm_snapshot_data" (
    "id"             bigserial PRIMARY KEY,
    "sn"             text      NOT NULL,
    "file_record_id" bigint    NOT NULL,
    -- the snapshot's instant, UTC
    "log_time"       timestamp NOT NULL,
    "json_data"      text      NOT NULL,
    "zone_info"      text
);

-- Exports read one site-day at a time.
CREATE INDEX IF NOT EXISTS "site_alarm_snapshot_data_sn_log_time_idx"
    ON "alarm_snapshot"."site_alarm_snapshot_data" ("sn", "log_time");
