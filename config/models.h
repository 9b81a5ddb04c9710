/* models: the one table of camera models the service knows.
 *
 * A camera belongs to a row when its model text ("root.Brand.ProdNbr")
 * begins with the row's product number; rows are tried in table order and
 * the first match wins. A camera that matches no row is an ordinary camera:
 * its analysis frame follows "Camera.AspectRatio" and it gets no firmware
 * check. The camera geometry (lens, sensor width, zoom curve) will join the
 * same rows. docs/camera-models.md lists the product numbers. */
#pragma once

enum models_class {
    MODELS_OTHER = 0,      /* frame height from the aspect ratio (480 or 360) */
    MODELS_SQUARE_A,       /* square-frame model A: 640 x 640 */
    MODELS_SQUARE_B,       /* square-frame model B: 640 x 640 */
    MODELS_FIXED_4_3,      /* fixed-4:3 model: always 640 x 480 */
    MODELS_FIRMWARE_CHECK, /* one of the three models whose firmware is checked */
};

struct models_row {
    const char *prodnbr;   /* product number, matched as a prefix of the model text */
    models_class cls;
    int wide_screen;       /* the sensor has a 16:9 capture mode */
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
