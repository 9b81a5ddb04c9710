/* models: the one table of camera models the service knows.
 *
 * A camera belongs to a row when its model text ("root.Brand.ProdNbr")
 * begins with the row's product number; rows are tried in table order and
 * the first match wins. A camera that matches no row is an ordinary camera:
 * its analysis frame follows "Camera.AspectRatio" and it gets no firmware
 * check. The rows also carry the camera geometry the web interface needs
 * (lens focal length and distortion, sensor width, zoom curve); a row may
 * narrow its match to a hardware id. docs/camera-models.md lists them. */
#pragma once

enum models_class {
    MODELS_OTHER = 0,      /* frame height from the aspect ratio (480 or 360) */
    MODELS_SQUARE_A,       /* square-frame model A: 640 x 640 */
    MODELS_SQUARE_B,       /* square-frame model B: 640 x 640 */
    MODELS_FIXED_4_3,      /* fixed-4:3 model: always 640 x 480 */
    MODELS_FIRMWARE_CHECK, /* one of the three models whose firmware is checked */
};

/* Focal length of a row whose lens is changed by the installer: the value
 * of "Counter.Lens" is used. -1.0 marks an unknown lens or sensor width. */
#define MODELS_LENS_FROM_PARAM -2.0f
#define MODELS_UNKNOWN -1.0f
#define MODELS_ZOOM_POINTS 11

struct models_row {
    const char *prodnbr;   /* product number, matched as a prefix of the model text */
    models_class cls;
    int wide_screen;       /* the sensor has a 16:9 capture mode */
    const char *hardware_id; /* null, or a prefix the hardware id must have */
    float lens;              /* focal length in mm, MODELS_UNKNOWN or MODELS_LENS_FROM_PARAM */
    float lens_lambda;       /* lens distortion coefficient */
    float ccdw;              /* width of the sensor area in use, mm (4:3 capture) */
    float ccdw_wide;         /* the same in wide-screen capture */
    const float *zoom;       /* MODELS_ZOOM_POINTS relative focal lengths at 0, 1000 ... 10000 */
};

/* Geometry of one camera as the web interface gets it. */
struct models_geometry {
    float lens, lens_lambda, ccdw;
};

/* The first row whose product number begins the model text; null for none
 * (and for a null or empty model text). */
const models_row *models_find(const char *model_text);

/* The class of a model text; MODELS_OTHER when no row matches. */
models_class models_class_of(const char *model_text);

/* 1 for square-frame models A and B, else 0. */
int models_is_square(const char *model_text);

/* 1 when the model's sensor has a wide-screen (16:9) capture mode, else 0. */
int models_wide_screen(const char *model_text);

/* The fixed analysis frame height of the model's class (640 or 480), or 0
 * when the height follows "Camera.AspectRatio". */
int models_fixed_height(const char *model_text);

/* Non-zero when "Counter.TryWideScreen" is non-zero and the camera's model
 * has a wide-screen capture mode. */
int param_try_wide_screen(void);

/* The row giving the geometry of a camera: the first whose product number
 * begins the model text and whose hardware id (when it has one) begins the
 * camera's; the default row when none matches. Never null. */
const models_row *models_find_geometry(const char *model_text, const char *hardware_id);

/* The geometry of a model. fake_model, lens_param and ccdw_param are
 * "Counter.FakeModel", "Counter.Lens" and "Counter.Ccdw"; wide is
 * param_try_wide_screen(). Uncached, for tests and for the page. */
models_geometry models_geometry_for(const char *model_text, const char *hardware_id, int fake_model, float lens_param,
                                    float ccdw_param, int wide);
/* The geometry of this camera from its parameters. */
models_geometry models_geometry_get(void);

/* The model's zoom curve at position z (clamped to 0..9999), interpolated
 * linearly between the curve points. */
float models_zoom_curve(const models_row *row, int z);
/* Magnification of digital zoom position z against no zoom: 1.0 when zoom is
 * disabled and z < 1, else curve(z) / curve(0). */
float models_dzoom_factor_for(const models_row *row, int enabled, int z);
/* The same for this camera ("Counter.DigitalZoomEnabled"). */
float vx_param_get_dzoom_factor(int z);

/* The rows, for listings; *count receives their number. */
const models_row *models_table(int *count);

/* 1 when the picture is upside down (cached for the process): the camera's
 * rotation, corrected for the models whose early firmware reports it reversed. */
int vx_scene_rotated(void);

/* The rule behind vx_scene_rotated, from the camera's rotation, product
 * number and firmware version texts (null reads as ""); uncached. */
int vx_scene_rotation_of(const char *rotation, const char *prod_nbr, const char *firmware);

/* The analysis frame: 640 pixels wide. */
int models_frame_width(void);
/* 640 on square-frame models, 480 on the fixed-4:3 model; on other models
 * 360 when "Camera.AspectRatio" contains "16_9", else 480, decided at the
 * first call and kept for the life of the process. */
int models_frame_height(void);
/* The same rule for a given model text and aspect-ratio value, uncached. */
int models_frame_height_for(const char *model_text, const char *aspect_ratio);
/* Foreground cells N = (height x 640) >> 6. */
int models_cell_count(void);
