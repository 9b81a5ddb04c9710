-- A statistics server database as schema version 4 made it (PostgreSQL), with
-- minute rows in four months and kept daily totals: the partitioning
-- migration's test starts from it.
CREATE TABLE folders( id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, pwhash TEXT NOT NULL, created BIGINT NOT NULL);
CREATE TABLE cameras( id BIGSERIAL PRIMARY KEY, folder_id BIGINT NOT NULL REFERENCES folders(id), mac TEXT NOT NULL,
 name TEXT NOT NULL, timezone TEXT NOT NULL, utc_offset BIGINT NOT NULL, product TEXT NOT NULL,
 schedule TEXT, last_minute BIGINT, updated BIGINT NOT NULL, UNIQUE(folder_id, mac));
CREATE TABLE areas( id BIGSERIAL PRIMARY KEY, camera_id BIGINT NOT NULL REFERENCES cameras(id), name TEXT NOT NULL,
 upper_limit BIGINT NOT NULL, lower_limit BIGINT NOT NULL, position INTEGER NOT NULL);
ALTER TABLE areas ADD CONSTRAINT areas_camera_id_position_key UNIQUE(camera_id, position);
CREATE TABLE samples( area_id BIGINT NOT NULL, minute BIGINT NOT NULL, people INTEGER NOT NULL,
 PRIMARY KEY(area_id, minute));
CREATE TABLE area_names(area_id BIGINT NOT NULL, name TEXT NOT NULL, since BIGINT NOT NULL, PRIMARY KEY(area_id, name));
CREATE TABLE daily(area_id BIGINT NOT NULL, day BIGINT NOT NULL, minutes BIGINT NOT NULL,
 people_minutes BIGINT NOT NULL, max_people BIGINT NOT NULL, PRIMARY KEY(area_id, day));
CREATE TABLE accounts(id BIGSERIAL PRIMARY KEY, folder_id BIGINT NOT NULL REFERENCES folders(id),
 name TEXT NOT NULL, pwhash TEXT NOT NULL, role TEXT NOT NULL, created BIGINT NOT NULL, UNIQUE(folder_id, name));
ALTER TABLE cameras ADD COLUMN interval_s BIGINT NOT NULL DEFAULT 0;
CREATE TABLE schema_version(version INTEGER NOT NULL);
INSERT INTO schema_version(version) VALUES(4);
INSERT INTO folders(id, name, pwhash, created) VALUES(1, 'shop', 'not a hash', 1690000000);
INSERT INTO cameras(id, folder_id, mac, name, timezone, utc_offset, product, schedule, last_minute, updated, interval_s)
 VALUES(1, 1, 'ACCC8E000001', 'Checkout 1', 'CET-1CEST,M3.5.0,M10.5.0/3', 3600, 'viru', NULL, 1704067200, 1704067300, 900);
INSERT INTO areas(id, camera_id, name, upper_limit, lower_limit, position) VALUES
 (1, 1, 'Queue 1', 8, 3, 0), (2, 1, 'Queue 2', 8, 3, 1), (3, 1, 'Queue 3', 8, 3, 2);
INSERT INTO area_names(area_id, name, since) VALUES (1, 'Queue 1', 1690000000), (2, 'Queue 2', 1690000000),
 (3, 'Queue 3', 1690000000);
-- October's last two UTC minutes of the camera's Oct 31 and its Nov 1 (UTC+1), November's first minute and
-- middle, the last minute of December and the first of January.
INSERT INTO samples(area_id, minute, people) VALUES
 (1, 1698793140, 2), (2, 1698793140, 4), (1, 1698793200, 3), (1, 1698796800, 5), (3, 1700006400, 1),
 (2, 1704067140, 6), (2, 1704067200, 7);
-- Totals a retention run kept of September 20.
INSERT INTO daily(area_id, day, minutes, people_minutes, max_people) VALUES (1, 1695164400, 30, 45, 4);
SELECT setval('folders_id_seq', 1);
SELECT setval('cameras_id_seq', 1);
SELECT setval('areas_id_seq', 3);
