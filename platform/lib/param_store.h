/* param_store: the camera's parameters on disk, shared by every process.
 *
 * All parameters live under full names ("root.Time.SyncSource", and for an
 * application group "root.viru.Counter0Roi") in one folder, "/etc/params" of
 * the camera root:
 *
 *   params.conf      the committed parameters, one line each (param_text.h)
 *   pending.conf     writes made without sync, waiting for the next sync
 *   *.tmp            a file being written; never read, overwritten next time
 *   lock             flock()ed by every writer for a whole read-modify-write
 *
 * A write builds the new file beside the old one, fsyncs it and renames it
 * over the old one, so a reader sees either the old or the new file whole and
 * a writer that dies midway leaves the committed state as it was. Writers of
 * all processes are serialised by the lock, so no update is lost. Readers take
 * no lock. */
#pragma once

#include <map>
#include <string>
#include <sys/types.h>

typedef std::map<std::string, std::string> param_map;

enum {
    PARAM_STORE_OK = 0,
    PARAM_STORE_INVALID = 1,   /* bad name or value */
    PARAM_STORE_NOT_FOUND = 2, /* no such parameter */
    PARAM_STORE_IO = 3         /* the store could not be read or written */
};

struct param_store {
    std::string dir;     /* host path of the store folder */
    std::string file;    /* committed parameters */
    std::string pending; /* writes waiting for sync */
    std::string lock;    /* writers' lock file */
};

/* Identity of the committed file as stat() sees it, to notice a new commit
 * cheaply. Two commits give different identities in practice (each commit is
 * a new inode with a new ctime); watchers still compare the contents. */
struct param_store_stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    long mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    bool exists;
};

/* Resolves the store folder under the camera root and creates it when
 * missing. Without an emulated root (a real camera) the folder must already
 * exist: a development host's own /etc is never written. */
int param_store_open(param_store *st, std::string *why);

/* The committed parameters; a missing file is an empty store. Lines that are
 * not parameter lines are ignored. */
int param_store_load(const param_store *st, param_map *out, std::string *why);

/* One committed value. */
int param_store_get(const param_store *st, const std::string &name, std::string *value, std::string *why);

/* Writes every pair of changes under the lock. With sync they are committed
 * at once (and drop any pending write of the same names); without, they are
 * kept in the pending file until param_store_sync. Nothing is rewritten when
 * no value changes. Names must be full names (param_text_valid_name). */
int param_store_set(const param_store *st, const param_map &changes, bool sync, std::string *why);

/* Commits every pending write in one step and empties the pending file. */
int param_store_sync(const param_store *st, std::string *why);

/* Stamp of the committed file. */
param_store_stamp param_store_stamp_of(const param_store *st);
bool param_store_stamp_equal(const param_store_stamp &a, const param_store_stamp &b);
