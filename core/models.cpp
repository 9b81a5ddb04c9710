/* models: the table of camera models and the lookups over it. */
#include "core/models.h"

#include "web/param.h"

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

// Matches by prefix: text beginning with a row's product number matches that row, so VQ6100-E
// finds VQ6100. Null or empty text, or no match, gives null.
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
    // Models not in the table count as MODELS_OTHER.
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

// Both square classes give 640 and the fixed 4:3 class gives 480; every other class, unknown
// models included, gives 0.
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
    // count may be null when only the table is wanted.
    if (count)
        *count = (int)(sizeof k_models / sizeof k_models[0]);
    return k_models;
}

int param_try_wide_screen(void)
{
    // Both must hold: the setting parses to a nonzero number, and the model's row has the
    // wide-screen flag. atoi gives 0 for text that is not a number.
    return atoi(vx_param_get("Counter.TryWideScreen")) != 0 && models_wide_screen(param_model());
}
