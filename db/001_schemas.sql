-- Schemas the server expects to exist. Safe to run again.

-- One raw-log table per site analysis is created in here at run time.
CREATE SCHEMA IF NOT EXISTS "original";

-- Alarm snapshot packages and the snapshots decoded from them.
CREATE SCHEMA IF NOT EXISTS "alarm_snapshot";
