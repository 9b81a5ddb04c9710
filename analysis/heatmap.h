/* heatmap: per-cell foreground accumulated over a sliding window of frames,
 * its rendering into a coloured picture with alpha, and the region heat
 * value (how much of a region is occupied, 0 to 100).
 *
 * A heat map is the 8-word header below immediately followed in memory by
 * width x height uint32 cells, row-major: exactly the layout of one map in
 * the live-maps file, so the analysis loop accumulates straight into the
 * mapped file. Standalone maps (copies for rendering) are allocated the same
 * way with heatmap_new(). */
#pragma once

#include <cstdint>

struct VX_Image;

struct heatmap {
    uint32_t width;        /* cells per row */
    uint32_t height;       /* rows of cells */
    uint32_t image_width;  /* pixels of the frame the map belongs to */
    uint32_t image_height;
    uint32_t reserved;     /* unused by the service; stored as 0 */
    uint32_t count;        /* frames accumulated, at most the window once set */
    uint32_t window;       /* frames averaged over; 0 = no window */
    uint32_t time;         /* time stamp, seconds since the epoch (0 when live) */
};

enum { HEATMAP_NO_STRETCH = 10, HEATMAP_STRETCH = 20 };

static inline uint32_t *heatmap_cells(heatmap *m)
{
    return reinterpret_cast<uint32_t *>(m + 1);
}
static inline const uint32_t *heatmap_cells(const heatmap *m)
{
    return reinterpret_cast<const uint32_t *>(m + 1);
}

/* A zeroed standalone map of width x height cells (header and cells in one
 * allocation); null when out of memory. */
heatmap *heatmap_new(uint32_t width, uint32_t height);
/* Frees a map made by heatmap_new (null is fine). */
void heatmap_free(heatmap *m);
/* Copies header and cells; dst must have room for src's cells (null is fine). */
void heatmap_copy(heatmap *dst, const heatmap *src);
/* 0, or -1 for a missing map. When the count exceeds the new window the
 * cells are rescaled to it (cell x window / count, exact) and count = window,
 * so the average per frame stays; window 0 (no window) keeps the cells. */
int heatmap_set_window(heatmap *m, uint32_t window);
/* Adds one foreground frame (8-bit, the map's size): per cell the contribution
 * 0 (v < 50), v / 5 (< 100), v / 2 (< 150) or 255; once count reached the
 * window the cell decays: s = cell + f, cell = s - s / count. VX status:
 * 10 for a wrong size or pixel depth, 5 for a missing map or image. */
int heatmap_accum_fg(heatmap *m, const VX_Image *fg);
/* The same frame into n maps (at most 8) in one pass over it, each exactly
 * as heatmap_accum_fg would; a null or unfitting map is skipped and its
 * status returned (the first one), the others still take the frame. */
int heatmap_accum_fg_maps(heatmap *const *maps, int n, const VX_Image *fg);
/* Renders into a packed RGBA image (type 2 or 3) of the map's size. scaling
 * is HEATMAP_STRETCH, HEATMAP_NO_STRETCH, or null for STRETCH. VX status. */
int heatmap_alphaimage(const heatmap *m, VX_Image *rgba, const int *heat_opacity, const int *background_opacity,
                       const int *scaling);

/* Region heat value: mean of (mask AND foreground) over the region's cells,
 * 175 counting as a full region; 0..100. `cells` is the length of fg and
 * mask (N), `region_cells` the count roi_rasterise returned (< 1: value 0). */
int heatmap_region_value(const unsigned char *fg, const unsigned char *mask, int cells, int region_cells);

/* The 16 colours of the heat levels, red, green, blue; level 0 is black. */
extern const unsigned char heatmap_palette[16][3];

/* Steps of the rendering, exposed for tests. smooth_heatmap: the map's cells
 * through the separable 1-4-6-4-1 filter (each pass >> 4, taps outside the
 * map dropped) into out (width x height); 5 for a missing or empty map, 2
 * when the temporary row array cannot be allocated. */
int smooth_heatmap(const heatmap *m, uint32_t *out);
/* Turns n values into heat levels 0..15 in place: scaling 20 stretches the
 * largest value to 255 first, 10 takes the values as they are (warning
 * about the first one above 255), anything else warns and takes them as
 * they are; then level = min(value >> 4, 15). Returns 0. */
int cap16(uint32_t *values, uint32_t n, int scaling);
