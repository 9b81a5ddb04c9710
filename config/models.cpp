/* models: the table of camera models and the lookups over it. */
#include "config/models.h"

#include "config/device.h"
#include "config/param.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Product numbers of our own camera line. Keep longer numbers before shorter
 * ones that are their prefix: the first matching row wins. */
static const models_row k_models[] = {
    {"VQ6100", MODELS_SQUARE_A, 0},
    {"VQ6200", MODELS_SQUARE_B, 0},
    {"VB4100", MODELS_FIXED_4_3, 0},
    {"VD3100", MODELS_FIRMWARE_CHECK, 0},
    {"VD3200", MODELS_FIRMWARE_CHECK, 1},
    {"VD3300", MODELS_FIRMWARE_CHECK, 1},
    {"VW5100", MODELS_OTHER, 1},
    {"VN2100", MODELS_OTHER, 0},
};

const models_row *models_find(const char *model_text)
{
    if (!model_text || !*model_text)
        return nullptr;
    for (const models_row &row : k_models)
        if (strncmp(model_text, row.prodnbr, strlen(row.prodnbr)) == 0)
            return &row;
    return nullptr;
}

models_class models_class_of(const char *model_text)
{
    const models_row *row = models_find(model_text);
    return row ? row->cls : MODELS_OTHER;
}

int models_is_square(const char *model_text)
{
    models_class cls = models_class_of(model_text);
    return cls == MODELS_SQUARE_A || cls == MODELS_SQUARE_B;
}

int models_wide_screen(const char *model_text)
{
    const models_row *row = models_find(model_text);
    return row ? row->wide_screen : 0;
}

int models_fixed_height(const char *model_text)
{
    switch (models_class_of(model_text)) {
    case MODELS_SQUARE_A:
    case MODELS_SQUARE_B:
        return 640;
    case MODELS_FIXED_4_3:
        return 480;
    default:
        return 0;
    }
}

const models_row *models_table(int *count)
{
    if (count)
        *count = (int)(sizeof k_models / sizeof k_models[0]);
    return k_models;
}

int param_try_wide_screen(void)
{
    return atoi(vx_param_get("Counter.TryWideScreen")) != 0 && models_wide_screen(param_model());
}

/* Camera models whose sensor is mounted the other way round on firmware
 * older than 8.30: the picture is upside down when the rotation is "0".
 * Product numbers as in root.Brand.ProdNbr; none known so far. */
static const char *const k_reversed_models[] = {nullptr};

/* -1, 0, 1 comparing "major.minor..." with (major, minor); a part that
 * cannot be read counts as equal. */
static int version_compare(const char *text, long major, long minor)
{
    const long want[2] = {major, minor};
    const char *p = text;
    for (int part = 0; part < 2; part++) {
        char *end = nullptr;
        long v = strtol(p, &end, 10);
        if (end == p)
            return 0;
        if (v != want[part])
            return v < want[part] ? -1 : 1;
        if (*end != '.')
            return 0;
        p = end + 1;
    }
    return 0;
}

int vx_scene_rotation_of(const char *rotation, const char *prod_nbr, const char *firmware)
{
    rotation = rotation ? rotation : "";
    prod_nbr = prod_nbr ? prod_nbr : "";
    firmware = firmware ? firmware : "";
    for (const char *const *m = k_reversed_models; *m; m++)
        if (strcmp(*m, prod_nbr) == 0 && version_compare(firmware, 8, 30) < 0)
            return strncmp(rotation, "0", 1) == 0;
    return strncmp(rotation, "180", 3) == 0;
}

int vx_scene_rotated(void)
{
    static int cached = -1;
    if (cached < 0) {
        /* vx_param_get returns a per-thread buffer: copy before the next read. */
        char rotation[32], prod[64], firmware[64];
        snprintf(rotation, sizeof rotation, "%s", vx_param_get("root.Image.I0.Appearance.Rotation"));
        snprintf(prod, sizeof prod, "%s", vx_param_get("root.Brand.ProdNbr"));
        snprintf(firmware, sizeof firmware, "%s", vx_param_get("root.Properties.Firmware.Version"));
        cached = vx_scene_rotation_of(rotation, prod, firmware);
    }
    return cached;
}

int models_frame_width(void)
{
    return 640;
}

int models_frame_height_for(const char *model_text, const char *aspect_ratio)
{
    int fixed = models_fixed_height(model_text);
    if (fixed)
        return fixed;
    return aspect_ratio && strstr(aspect_ratio, "16_9") ? 360 : 480;
}

int models_frame_height(void)
{
    const char *model = param_model();
    int fixed = models_fixed_height(model);
    if (fixed)
        return fixed;
    static std::atomic<int> cached{-1};
    int h = cached.load();
    if (h < 0) {
        h = models_frame_height_for(model, vx_param_get("Camera.AspectRatio"));
        cached = h;
    }
    return h;
}

int models_cell_count(void)
{
    return (models_frame_height() * 640) >> 6;
}
