/* hmpdata_progress: what the store has gathered for slots not yet written,
 * kept across a restart of the service. Every saved setting restarts the
 * service; without this, the 20-second maximum, the 5-minute sums and the
 * gates of the rings would start again from nothing, and a slot that spans
 * the restart would lose the samples taken before it (or, when the restart
 * spans a slot boundary, the slot would never be written at all).
 *
 * At close the store writes its accumulators and each ring's last slot time
 * to a small file in /tmp (a reboot empties it: a reboot is a gap). At open
 * it takes back each ring's part only when the saved slot is the current
 * one or the one just before it, so a record is never written for a slot
 * the saved samples do not belong to. The file is checked (size, mark,
 * CRC-32) and removed once read. */
#include "storage/hmpdata_internal.h"

#include "platform/lib/camroot.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr char k_mark[8] = {'V', 'X', 'P', 'R', 'O', 'G', '1', 0};

struct progress_file {
    char mark[8];
    uint32_t last_superres, last_hval, last_hvalmin, last_people, last_history;
    uint32_t max20[HMPDATA_HEAT_K];
    uint32_t sum[HMPDATA_HEAT_K];
    uint32_t sum_count;
    uint32_t check; /* CRC-32 of everything before it */
};

uint32_t check_of(const progress_file &p)
{
    return (uint32_t)crc32(crc32(0L, Z_NULL, 0), (const Bytef *)&p, (uInt)offsetof(progress_file, check));
}

/* Whether a ring's saved gate may be taken back at `now`: its slot is the
 * current one, or the one that ended while the service was down. */
bool resumable(uint32_t saved, time_t now, uint32_t samptime)
{
    const int64_t current = (int64_t)(now / samptime * samptime);
    return saved != 0 && (current == (int64_t)saved || current == (int64_t)saved + samptime);
}

} // namespace

void hmpdata_save_progress(hmpdata *c)
{
    progress_file p = {};
    {
        std::lock_guard<std::mutex> hold(c->lock);
        /* A cleared store (the rings are gone) has nothing to carry on. */
        if (!c->superres || !c->hval)
            return;
        memcpy(p.mark, k_mark, sizeof p.mark);
        p.last_superres = c->last_superres;
        p.last_hval = c->last_hval;
        p.last_hvalmin = c->last_hvalmin;
        p.last_people = c->last_people;
        p.last_history = c->last_history;
        memcpy(p.max20, c->max20, sizeof p.max20);
        memcpy(p.sum, c->sum, sizeof p.sum);
        p.sum_count = c->sum_count;
    }
    p.check = check_of(p);
    const std::string path = cam_path(HMPDATA_PROGRESS_FILE), part = path + ".part";
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && write(fd, &p, sizeof p) == (ssize_t)sizeof p;
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        VX_LOG("Could not keep the unfinished slots for the next start");
        unlink(part.c_str());
    }
}

void hmpdata_resume_progress(hmpdata *c, time_t now)
{
    const std::string path = cam_path(HMPDATA_PROGRESS_FILE);
    progress_file p = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    char extra;
    bool whole = read(fd, &p, sizeof p) == (ssize_t)sizeof p && read(fd, &extra, 1) == 0;
    close(fd);
    /* Taken once: a later start never replays the same samples. */
    unlink(path.c_str());
    if (!whole || memcmp(p.mark, k_mark, sizeof k_mark) != 0 || p.check != check_of(p)) {
        VX_LOG("The unfinished slots of the last run are unreadable; they start empty");
        return;
    }
    std::lock_guard<std::mutex> hold(c->lock);
    if (resumable(p.last_superres, now, HVAL_SUPERRES_SAMPTIME)) {
        c->last_superres = p.last_superres;
        memcpy(c->max20, p.max20, sizeof c->max20);
    }
    if (resumable(p.last_hval, now, HVAL_SAMPTIME)) {
        c->last_hval = p.last_hval;
        memcpy(c->sum, p.sum, sizeof c->sum);
        c->sum_count = p.sum_count;
    }
    /* The heat minutes and people come from the fine records on file: only
     * the gate is needed to write a slot that ended during the restart. */
    if (resumable(p.last_hvalmin, now, HVALMIN_SAMPTIME))
        c->last_hvalmin = p.last_hvalmin;
    if (resumable(p.last_people, now, HVALPEOPLE_SAMPTIME))
        c->last_people = p.last_people;
    if (resumable(p.last_history, now, MAP_HISTORY_SAMPTIME))
        c->last_history = p.last_history;
}

void hmpdata_forget_progress(void)
{
    unlink(cam_path(HMPDATA_PROGRESS_FILE).c_str());
}
