/* chain: the pixel chain of one analysed frame (see chain.h). */
#include "analysis/chain.h"

#include "analysis/bgpatch.h"
#include "analysis/jumpguard.h"

#include <array>

/* The level of every block value, so the transform is one look-up. */
static constexpr std::array<unsigned char, 256> make_levels(void)
{
    std::array<unsigned char, 256> t{};
    for (int v = 0; v < 256; v++) {
        // Examples: 100 and below give 0, 150 gives 150, 185 gives 255, 200 is capped at 255, and
        // 245 up give 0.
        int f = ((v > 100 ? v : 100) - 100) * 3;
        t[v] = v >= 245 ? 0 : (unsigned char)(f > 255 ? 255 : f);
    }
    return t;
}
static constexpr std::array<unsigned char, 256> k_levels = make_levels();

void chain_level_transform(VX_Image *map)
{
    for (int y = 0; y < map->height; y++) {
        unsigned char *row = map->data + (size_t)y * map->stride;
        for (int x = 0; x < map->width; x++)
            row[x] = k_levels[row[x]];
    }
}

int chain_foreground(const chain_maps *m, const VX_Image *frame)
{
    // The transform comes first: the guard, erode and dilate work on the map as foreground levels.
    chain_level_transform(m->blocks);
    int guard = m->guard && frame ? jumpguard_apply(m->guard, frame, m->blocks) : VX_OK;
    if (erode(m->blocks, m->eroded) != 0)
        return CHAIN_ERODE_FAILED;
    if (dilate(m->eroded, m->dilated) != 0)
        return CHAIN_DILATE_FAILED;
    // An erode or dilate failure outranks a guard failure; a failed guard still lets both run.
    return guard == VX_OK ? CHAIN_OK : CHAIN_GUARD_FAILED;
}

int chain_frame(bgPatch *model, const VX_Image *frame, const chain_maps *m, int *model_rc)
{
    int rc = model ? bgPatch_update(model, frame, m->blocks) : VX_OK;
    if (model_rc)
        *model_rc = rc;
    int fg = chain_foreground(m, frame);
    return fg != CHAIN_OK ? fg : rc != VX_OK ? CHAIN_MODEL_FAILED : CHAIN_OK;
}

void chain_smooth(unsigned char *smoothed, const unsigned char *fg, int n, int a)
{
    // Each term is floored on its own: with a = 1 and fg held at 255, a cell rising from 0 stops
    // at 249.
    for (int c = 0; c < n; c++)
        smoothed[c] = (unsigned char)(((a * fg[c]) >> 2) + ((smoothed[c] * (4 - a)) >> 2));
}
