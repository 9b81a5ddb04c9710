/* bgpatch_store: the learned background model saved at shutdown and taken
 * back at start (see bgpatch_store.h).
 *
 * File: a fixed header in the camera's own byte order (the file never leaves
 * the camera), then 65 bytes per block exactly as the model keeps them. */
#include "analysis/bgpatch_store.h"

#include "platform/lib/camroot.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

/* Files of the first format ("VXBGMOD1") carried no source fingerprint:
 * they are not taken back (a fresh model costs a few minutes, another
 * scene's model costs more). */
const char k_magic[8] = {'V', 'X', 'B', 'G', 'M', 'O', 'D', '2'};

struct saved_header {
    char magic[8];
    int32_t width, height;
    uint64_t table_sum;
    int64_t saved_at;
    uint32_t fcnt;
    uint32_t reserved;
    uint64_t source;
};

size_t state_bytes(int width, int height)
{
    return (size_t)(width / 8) * (size_t)(height / 8) * BGPATCH_STATE_BYTES;
}

} // namespace

uint64_t bgPatch_table_checksum(const unsigned char *table)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < (size_t)BGPATCH_TABLE_DIM * BGPATCH_TABLE_DIM; i++)
        h = (h ^ table[i]) * 1099511628211ull;
    return h;
}

int bgPatch_save(const bgPatch *model, const char *camera_path, time_t now, uint64_t source)
{
    if (!model || !model->states || !camera_path)
        return VX_ILLEGAL_ARGUMENT;
    saved_header h = {};
    memcpy(h.magic, k_magic, sizeof h.magic);
    h.width = model->width;
    h.height = model->height;
    h.table_sum = bgPatch_table_checksum(bgPatch_table());
    h.saved_at = (int64_t)now;
    h.fcnt = model->fcnt;
    h.source = source;
    std::string host = cam_path(camera_path), tmp = host + ".new";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return VX_FILE_WRITE_FAILED;
    bool ok = fwrite(&h, sizeof h, 1, f) == 1 &&
              fwrite(model->states, 1, state_bytes(model->width, model->height), f) ==
                  state_bytes(model->width, model->height);
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), host.c_str()) != 0) {
        unlink(tmp.c_str());
        return VX_FILE_WRITE_FAILED;
    }
    return VX_OK;
}

int bgPatch_load(bgPatch *model, const char *camera_path, const bgPatch_store_checks &checks)
{
    if (!model || !model->states || !camera_path)
        return VX_ILLEGAL_ARGUMENT;
    FILE *f = fopen(cam_path(camera_path).c_str(), "rb");
    if (!f)
        return VX_FILE_NOT_FOUND;
    const size_t bytes = state_bytes(model->width, model->height);
    saved_header h;
    int rc = VX_OK;
    std::string states;
    if (fread(&h, sizeof h, 1, f) != 1 || memcmp(h.magic, k_magic, sizeof h.magic) != 0)
        rc = VX_FILE_FORMAT;
    else if (h.source != checks.source || h.width != model->width || h.height != model->height ||
             h.table_sum != bgPatch_table_checksum(bgPatch_table()))
        rc = VX_ILLEGAL_ARGUMENT;
    else if (h.saved_at > (int64_t)checks.now || (int64_t)checks.now - h.saved_at > (int64_t)checks.max_age)
        rc = VX_FAIL;
    else {
        /* Exactly the states and nothing after them: anything else is not a
         * file this code wrote. */
        states.resize(bytes + 1);
        if (fread(states.data(), 1, bytes + 1, f) != bytes)
            rc = VX_FILE_FORMAT;
    }
    fclose(f);
    if (rc != VX_OK)
        return rc;
    memcpy(model->states, states.data(), bytes);
    model->fcnt = h.fcnt;
    return VX_OK;
}
