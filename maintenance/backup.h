/* backup: the configuration as one archive. "backup_params" downloads this
 * camera's configuration (the application's parameters and the camera's time
 * settings as confclient lists them, and with "&passwords=1" the secrets
 * file); "copy_params" the same for configuring another camera (without
 * names, environment, build and any password); the restore step applies an
 * uploaded archive.
 *
 * The uploaded archive is untrusted: it is extracted member by member into
 * "/tmp/backup" with libarchive's secure-extraction options, and only plain
 * files with plain names and limited sizes are accepted (no absolute names,
 * "..", links, devices or folders). Of its parameter lines only the
 * service's own settings and the camera's existing time settings are
 * applied: a restore never creates a parameter. */
#pragma once

#include "common/vx_page.h"

#include <cstddef>
#include <string>
#include <vector>

#define BACKUP_ARCHIVE "/tmp/viru-parambackup.tar.gz"
#define BACKUP_TEXT "/tmp/parambackup.txt"
#define BACKUP_META "/tmp/params.meta"
#define BACKUP_DIR "/tmp/backup"

/* Limits on an uploaded archive. */
#define BACKUP_MAX_MEMBERS 8
#define BACKUP_MAX_MEMBER_SIZE (1u << 20)
#define BACKUP_MAX_TOTAL_SIZE (2u << 20)

/* The pages (operator level; attachment content types made by the core). */
const char *backup_params_page(void *user, const char *query, size_t *outlen);
const char *copy_params_page(void *user, const char *query, size_t *outlen);

/* Restore of the archive the upload stored in the restore file (camera path
 * `archive`): returns the message of the reply page. On success the secrets
 * are saved and the change flag is raised, so the service restarts with the
 * restored configuration. */
const char *backup_restore(const char *archive);
/* backup_restore of "/tmp/temp-restore-params-file.tar.gz", the step the
 * core installs behind the upload. */
const char *backup_restore_upload(void);

/* Extracts a gzip-compressed tar archive (host paths) into the existing
 * folder `dir`; every member must be a plain file with a plain name within
 * the limits above. The names of the files written go to *names in archive
 * order. 0, or -1 when the archive is broken or holds a refused member (the
 * reason is logged; files written before stay). */
int backup_extract(const char *archive, const char *dir, std::vector<std::string> *names);
