/* The aspect ratio a fresh camera starts with, by model class. */
#include "core/vshm.h"

#include <gtest/gtest.h>

#include <string>

TEST(DefaultAspect, ChosenFromTheModelClassAndTheWideScreenWish)
{
    struct Case {
        models_class cls;
        int wide;
        const char *want; /* null: left as it is */
    } cases[] = {
        {MODELS_SQUARE_A, 0, nullptr},
        {MODELS_SQUARE_A, 1, nullptr},
        {MODELS_SQUARE_B, 0, "4_3"},
        {MODELS_FIXED_4_3, 1, "4_3"}, /* never wide, whatever is wished */
        {MODELS_OTHER, 0, "4_3"},
        {MODELS_OTHER, 1, "16_9"},
        {MODELS_FIRMWARE_CHECK, 1, "16_9"},
    };
    for (const Case &c : cases) {
        const char *got = vshm_default_aspect(c.cls, c.wide);
        if (!c.want)
            EXPECT_EQ(got, nullptr) << c.cls;
        else
            EXPECT_EQ(std::string(got ? got : "(null)"), c.want) << c.cls << " wide " << c.wide;
    }
}
