-- A statistics server database as the first schema made it (SQLite), before
-- schema versions were kept; the migration tests start from it.
CREATE TABLE folders( id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, pwhash TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE cameras( id INTEGER PRIMARY KEY, folder_id INTEGER NOT NULL REFERENCES folders(id), mac TEXT NOT NULL,
 name TEXT NOT NULL, timezone TEXT NOT NULL, utc_offset INTEGER NOT NULL, product TEXT NOT NULL,
 schedule TEXT, last_minute INTEGER, updated INTEGER NOT NULL, UNIQUE(folder_id, mac));
CREATE TABLE areas( id INTEGER PRIMARY KEY, camera_id INTEGER NOT NULL REFERENCES cameras(id), name TEXT NOT NULL,
 upper_limit INTEGER NOT NULL, lower_limit INTEGER NOT NULL, position INTEGER NOT NULL, UNIQUE(camera_id, name));
CREATE TABLE samples( area_id INTEGER NOT NULL, minute INTEGER NOT NULL, people INTEGER NOT NULL,
 PRIMARY KEY(area_id, minute)) WITHOUT ROWID;
INSERT INTO folders(id, name, pwhash, created) VALUES(1, 'shop', 'not a hash', 1700000000);
INSERT INTO cameras(id, folder_id, mac, name, timezone, utc_offset, product, schedule, last_minute, updated)
 VALUES(1, 1, 'ACCC8E000001', 'Checkout 1', 'CET-1CEST,M3.5.0,M10.5.0/3', 3600, 'viru', NULL, 1700006520, 1700006600);
-- Queue 3 was renamed Express: the first schema made a second area at its position.
INSERT INTO areas(id, camera_id, name, upper_limit, lower_limit, position) VALUES
 (1, 1, 'Queue 1', 8, 3, 0), (2, 1, 'Queue 2', 8, 3, 1), (3, 1, 'Queue 3', 8, 3, 2), (4, 1, 'Express', 8, 3, 2);
INSERT INTO samples(area_id, minute, people) VALUES
 (1, 1700006400, 1), (2, 1700006400, 2), (3, 1700006400, 3), (3, 1700006460, 4), (4, 1700006460, 7), (4, 1700006520, 5);
