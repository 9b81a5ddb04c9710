/* models: the table of camera models and the lookups over it. */
#include "config/models.h"

#include "config/device.h"
#include "config/param.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

/* Zoom curves: relative focal length at the positions 0, 1000 ... 10000. */
static const float k_zoom_fixed[MODELS_ZOOM_POINTS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// The dome curve rises to four times the focal length at position 10000.
static const float k_zoom_dome[MODELS_ZOOM_POINTS] = {1.0f, 1.15f, 1.32f, 1.52f, 1.75f, 2.0f,
                                                      2.3f, 2.65f, 3.05f, 3.5f,  4.0f};
static const float k_zoom_wide[MODELS_ZOOM_POINTS] = {1.0f, 1.1f, 1.2f, 1.3f, 1.4f, 1.5f, 1.6f, 1.7f, 1.8f, 1.9f, 2.0f};

/* Product numbers of our own camera line. Keep longer numbers before shorter
 * ones that are their prefix, and a row narrowed to a hardware id before the
 * row of the same product without one: the first matching row wins. */
static const models_row k_models[] = {
    {"VQ6100", MODELS_SQUARE_A, 0, nullptr, 1.6f, -0.32f, 5.12f, 5.12f, k_zoom_fixed},
    {"VQ6200", MODELS_SQUARE_B, 0, nullptr, 1.3f, -0.38f, 5.12f, 5.12f, k_zoom_fixed},
    {"VB4100", MODELS_FIXED_4_3, 0, nullptr, 2.8f, -0.08f, 4.8f, 4.8f, k_zoom_fixed},
    {"VD3100", MODELS_FIRMWARE_CHECK, 0, nullptr, 3.0f, -0.05f, 4.8f, 4.8f, k_zoom_dome},
    {"VD3200", MODELS_FIRMWARE_CHECK, 1, "7B2", 2.4f, -0.10f, 5.6f, 6.4f, k_zoom_dome},
    {"VD3200", MODELS_FIRMWARE_CHECK, 1, nullptr, 3.0f, -0.06f, 5.6f, 6.4f, k_zoom_dome},
    {"VD3300", MODELS_FIRMWARE_CHECK, 1, nullptr, 3.2f, -0.05f, 5.6f, 6.4f, k_zoom_dome},
    {"VW5100", MODELS_OTHER, 1, nullptr, 2.2f, -0.12f, 4.8f, 5.76f, k_zoom_wide},
    /* A board camera: the installer fits the lens and enters its focal length. */
    {"VN2100", MODELS_OTHER, 0, nullptr, MODELS_LENS_FROM_PARAM, 0.0f, 4.8f, 4.8f, k_zoom_fixed},
};

/* A camera no row knows: geometry unknown, no zoom. */
static const models_row k_default_row = {
    "", MODELS_OTHER, 0, nullptr, MODELS_UNKNOWN, 0.0f, MODELS_UNKNOWN, MODELS_UNKNOWN, k_zoom_fixed};

// Returns the first row whose product number is a prefix of the model text, so "VD3200-E" matches
// "VD3200". The hardware id is not checked, so a VD3200 gets the "7B2" row; its class and
// wide-screen flag equal those of the other VD3200 row. A null or empty text gives null.
const models_row *models_find(const char *model_text)
{
    if (!model_text || !*model_text)
        return nullptr;
    for (const models_row &row : k_models)
        if (strncmp(model_text, row.prodnbr, strlen(row.prodnbr)) == 0)
            return &row;
    return nullptr;
}

// A model no row knows counts as MODELS_OTHER.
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

// The two square classes have 640 rows and the 4:3 class 480; 0 means the height follows the
// aspect ratio.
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

// count may be null when only the table is wanted.
const models_row *models_table(int *count)
{
    if (count)
        *count = (int)(sizeof k_models / sizeof k_models[0]);
    return k_models;
}

int param_try_wide_screen(void)
{
    // Both the parameter must be non-zero and the model's row must mark wide screen; an unknown
    // model gives 0.
    return atoi(vx_param_get("Counter.TryWideScreen")) != 0 && models_wide_screen(param_model());
}

static bool has_prefix(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A row narrowed to a hardware id matches only when the camera's id starts with it; a null id
// counts as "" and skips such rows. Never returns null: an empty or unknown model gets the default
// row.
const models_row *models_find_geometry(const char *model_text, const char *hardware_id)
{
    if (!model_text || !*model_text)
        return &k_default_row;
    for (const models_row &row : k_models) {
        if (!has_prefix(model_text, row.prodnbr))
            continue;
        if (row.hardware_id && !has_prefix(hardware_id ? hardware_id : "", row.hardware_id))
            continue;
        return &row;
    }
    return &k_default_row;
}

// With fake_model the lens and sensor width come from the parameters and only lens_lambda from the
// row. Otherwise the lens comes from the row unless it is MODELS_LENS_FROM_PARAM, and wide picks
// ccdw_wide. Example: VD3200 with hardware id "7B2A" and wide 1 gives lens 2.4, ccdw 6.4, lambda
// -0.10.
models_geometry models_geometry_for(const char *model_text, const char *hardware_id, int fake_model, float lens_param,
                                    float ccdw_param, int wide)
{
    const models_row *row = models_find_geometry(model_text, hardware_id);
    models_geometry g;
    g.lens_lambda = row->lens_lambda;
    if (fake_model) {
        g.lens = lens_param;
        g.ccdw = ccdw_param;
        return g;
    }
    g.lens = row->lens == MODELS_LENS_FROM_PARAM ? lens_param : row->lens;
    g.ccdw = wide ? row->ccdw_wide : row->ccdw;
    return g;
}

models_geometry models_geometry_get(void)
{
    /* Each read overwrites the thread's read buffer: convert at once. */
    int fake = atoi(vx_param_get("Counter.FakeModel"));
    float lens = strtof(vx_param_get("Counter.Lens"), nullptr);
    float ccdw = strtof(vx_param_get("Counter.Ccdw"), nullptr);
    int wide = param_try_wide_screen();
    std::string hwid = param_hardware_id();
    return models_geometry_for(param_model(), hwid.c_str(), fake, lens, ccdw, wide);
}

// A null row or a row without a curve uses the flat curve.
float models_zoom_curve(const models_row *row, int z)
{
    const float *curve = row && row->zoom ? row->zoom : k_zoom_fixed;
    if (z > 9999)
        z = 9999;
    if (z < 0)
        z = 0;
    // z is clamped to 0..9999, so k is 0..9 and curve[k + 1] stays within the 11 points. The
    // weight is 10 * z / 9999 - k. Example, dome curve: z = 5000 gives k = 5, weight 0.0005, about
    // 2.0; z = 9999 gives k = 9, weight 1.0, exactly 4.0.
    int k = z / 1000;
    float t = (float)z / 9999.0f;
    return curve[k] + (curve[k + 1] - curve[k]) * (10.0f * t - (float)k);
}

float models_dzoom_factor_for(const models_row *row, int enabled, int z)
{
    // Digital zoom off and position below 1 gives 1. Otherwise the factor is the curve at z
    // divided by the curve at 0, 1 when that base is not positive. Example: dome, z = 9999 gives
    // 4.0.
    if (!enabled && z < 1)
        return 1.0f;
    float base = models_zoom_curve(row, 0);
    return base > 0.0f ? models_zoom_curve(row, z) / base : 1.0f;
}

float vx_param_get_dzoom_factor(int z)
{
    // The geometry row uses both model and hardware id, so the "7B2" VD3200 row is found here.
    int enabled = atoi(vx_param_get("Counter.DigitalZoomEnabled"));
    std::string hwid = param_hardware_id();
    return models_dzoom_factor_for(models_find_geometry(param_model(), hwid.c_str()), enabled, z);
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
    // Compares the major part, then the minor part. Examples against 8.30: "8.29.1" gives -1,
    // "9.1" gives 1, "8" gives 0 (no dot after the major part), "" gives 0.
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
    // The list ends at its first null entry; as it holds only that entry, every camera reaches the
    // "180" test.
    for (const char *const *m = k_reversed_models; *m; m++)
        if (strcmp(*m, prod_nbr) == 0 && version_compare(firmware, 8, 30) < 0)
            return strncmp(rotation, "0", 1) == 0;
    // Any rotation text beginning with "180" counts as rotated, e.g. "180" gives 1 and "90" gives
    // 0.
    return strncmp(rotation, "180", 3) == 0;
}

int vx_scene_rotated(void)
{
    // Worked out on the first call and kept, so later changes to rotation or firmware are not
    // seen.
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
    // The frame width is 640 for every model.
    return 640;
}

int models_frame_height_for(const char *model_text, const char *aspect_ratio)
{
    int fixed = models_fixed_height(model_text);
    if (fixed)
        return fixed;
    // An aspect text containing "16_9" gives 360 rows; any other text, or null, gives 480.
    return aspect_ratio && strstr(aspect_ratio, "16_9") ? 360 : 480;
}

int models_frame_height(void)
{
    const char *model = param_model();
    // Models with a fixed height are answered without reading the aspect parameter. Otherwise the
    // first result is cached, and later aspect changes are not seen.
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
    // Equals height * 10: 480 rows give 4800, 360 give 3600, 640 give 6400.
    return (models_frame_height() * 640) >> 6;
}
