/* Camera geometry from the models table: lens, distortion, sensor width and
 * the digital zoom factor. */
#include "config/models.h"

#include <gtest/gtest.h>

namespace
{

TEST(ModelsGeometry, TableValuesAndTheFakeModelOverride)
{
    struct Case {
        const char *model, *hwid;
        int fake, wide;
        float lens_param, ccdw_param;
        float lens, ccdw;
    } cases[] = {
        {"VB4100", "", 0, 0, 9.0f, 9.0f, 2.8f, 4.8f},
        {"VB4100-E", "", 1, 0, 2.8f, 4.8f, 2.8f, 4.8f},
        {"Q1615", "", 1, 0, 2.8f, 4.8f, 2.8f, 4.8f},   /* unknown model, geometry given */
        {"Q1615", "", 0, 0, 2.8f, 4.8f, -1.0f, -1.0f}, /* unknown model */
        {"", "", 0, 0, 2.8f, 4.8f, -1.0f, -1.0f},
        {"VW5100", "", 0, 1, 0, 0, 2.2f, 5.76f}, /* wide-screen capture */
        {"VW5100", "", 0, 0, 0, 0, 2.2f, 4.8f},
        {"VD3200", "7B2-01", 0, 0, 0, 0, 2.4f, 5.6f}, /* narrowed by hardware id */
        {"VD3200", "7C0", 0, 0, 0, 0, 3.0f, 5.6f},
        {"VN2100", "", 0, 0, 6.0f, 0, 6.0f, 4.8f}, /* installer's lens */
    };
    // The cases show: known models use table values and ignore the lens and ccdw parameters; fake
    // takes the parameters; an unknown model without fake gives -1 for both; wide widens the
    // sensor; the hardware id picks among rows; a row with no fixed lens takes lens_param.
    for (const Case &c : cases) {
        models_geometry g = models_geometry_for(c.model, c.hwid, c.fake, c.lens_param, c.ccdw_param, c.wide);
        EXPECT_FLOAT_EQ(g.lens, c.lens) << c.model << " " << c.hwid;
        EXPECT_FLOAT_EQ(g.ccdw, c.ccdw) << c.model << " " << c.hwid;
    }
}

TEST(ModelsGeometry, ZoomFactorFollowsTheCurve)
{
    const models_row *dome = models_find_geometry("VD3100", "");
    const models_row *none = models_find_geometry("Q1615", "");
    for (const models_row *row : {dome, none, models_find_geometry("VW5100", "")}) {
        // At zoom 0 the factor is 1; at 9999 and above it is capped at zoom[10] / zoom[0].
        EXPECT_FLOAT_EQ(models_dzoom_factor_for(row, 1, 0), 1.0f);
        EXPECT_FLOAT_EQ(models_dzoom_factor_for(row, 1, 9999), row->zoom[10] / row->zoom[0]);
        EXPECT_FLOAT_EQ(models_dzoom_factor_for(row, 1, 20000), row->zoom[10] / row->zoom[0]);
    }
    // With the second argument 0 the factor stays 1 at any zoom, negative ones included.
    EXPECT_FLOAT_EQ(models_dzoom_factor_for(dome, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(models_dzoom_factor_for(dome, 0, -5), 1.0f);
    /* Between curve points the value is interpolated; it never falls. */
    float prev = 0;
    // Steps of 97 land between curve points, where the interpolated factor must not decrease.
    for (int z = 0; z <= 9999; z += 97) {
        float f = models_dzoom_factor_for(dome, 1, z);
        EXPECT_GE(f, prev) << z;
        prev = f;
    }
    // Zoom 5000 falls on curve point 5, within 0.01.
    EXPECT_NEAR(models_zoom_curve(dome, 5000), dome->zoom[5], 0.01f);
    // The unknown model's curve is flat, so its factor is 1 everywhere.
    EXPECT_FLOAT_EQ(models_dzoom_factor_for(none, 1, 5000), 1.0f);
}

} // namespace
