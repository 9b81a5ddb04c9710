/* The decision table built from calibration statistics: a small fixture of
 * hand-made statistics whose right table is plain to see. */
#include "analysis/tablegen/table_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

/* n blocks of which a share `person` are people, in bin (row bin, column bin). */
void put(tabmodel_stats *s, int rb, int cb, uint64_t n, double person)
{
    s->all[rb][cb] += n;
    s->fg[rb][cb] += (uint64_t)(person * (double)n);
}

/* Noise alone reaches rows 24..39 (the gate lands in row bin 4); textured
 * background matches its learned pattern (high columns), people do not (low
 * columns). Below the gate lie flat blocks that are mostly people at every
 * correlation: white shirts clipped in bright light. */
tabmodel_stats fixture(void)
{
    tabmodel_stats s;
    tabmodel_stats_clear(&s);
    for (int r = 24; r < 40; r++)
        s.night_rows[r] = 1000, s.day_rows[r] = 100;
    for (int r = 40; r < 200; r++)
        s.day_rows[r] = 1000;
    for (int c = 0; c < TABMODEL_BINS; c++) {
        put(&s, 0, c, 2000, 0.9);
        put(&s, 1, c, 2000, 0.9);
        for (int rb = 5; rb < TABMODEL_BINS; rb++)
            put(&s, rb, c, 20000, c < 8 ? 0.95 : 0.01);
    }
    return s;
}

TEST(TableModel, FlatPeopleBelowTheGateDoNotTurnTexturedBackgroundIntoForeground)
{
    tabmodel_stats s = fixture();
    std::vector<uint8_t> table(TABMODEL_DIM * TABMODEL_DIM);
    tabmodel_fit fit;
    ASSERT_EQ(tabmodel_build(&s, table.data(), &fit), 0);
    struct {
        int row, col;
        bool foreground;
    } cases[] = {
        {100, 20, true},   /* strong texture that does not match: a person */
        {200, 10, true},
        {100, 140, false}, /* strong texture matching half-way: still the floor */
        {200, 100, false},
        {100, 250, false}, /* matching: background at every contrast */
        {4, 20, false},    /* flat: never foreground, whoever it is */
    };
    for (const auto &c : cases) {
        const int v = table[(size_t)c.row * TABMODEL_DIM + c.col];
        const bool fg = v >= TABMODEL_FG_FIRST && v < 245;
        EXPECT_EQ(fg, c.foreground) << "row " << c.row << " column " << c.col << " value " << v;
    }
    EXPECT_LT(fit.p[12][17], 0.1) << "the posterior of textured background is lifted";
}

} // namespace
