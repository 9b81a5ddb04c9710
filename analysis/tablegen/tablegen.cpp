/* tablegen: writes the background model's decision table file.
 *
 * The table turns a block's contrast index (row: 32 x block spread / noise
 * scale, so 32 means "no more spread than noise") and correlation index
 * (column: 255 x normalised correlation with the learned pattern) into the
 * block value the analysis loop reads:
 *   below 100      background
 *   100 .. 244     growing foreground evidence (185 and up: certain)
 *   245 and above  no foreground
 * and whose distance from 128 summed over the frame is the activity measure
 * of the night-mode test.
 *
 * Model:
 *   - Blocks without texture (spread within 1.5 x noise) carry no evidence
 *     either way: value 99, background, near 128 so that a dark noise-only
 *     scene has a low activity sum.
 *   - Textured blocks that match their learned pattern are confident
 *     background: value 0, far from 128, so a lit scene has a high activity
 *     sum.
 *   - Textured blocks whose pattern no longer matches are foreground, more so
 *     the lower the correlation and the stronger the contrast.
 * Between the zones the value changes smoothly so that a block near a border
 * does not flicker between background and certain foreground.
 *
 *   tablegen OUTPUT */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

static double clamp01(double x)
{
    return std::min(1.0, std::max(0.0, x));
}

static int block_value(int row, int col)
{
    const double flat_row = 48.0;   /* spread 1.5 x noise: below, no texture */
    const double sure_row = 96.0;   /* spread 3 x noise: texture fully trusted */
    const double match = 0.70;      /* correlation at and above: background */
    const double mismatch = 0.30;   /* correlation at and below: full evidence */
    double texture = clamp01((row - flat_row) / (sure_row - flat_row));
    double rho = col / 255.0;
    double evidence = clamp01((match - rho) / (match - mismatch)) * texture;
    if (evidence <= 0.0)
        return (int)std::lround(99.0 * (1.0 - texture)); /* 99 flat .. 0 textured */
    /* Foreground evidence: 100 .. 244; the loop saturates at 185. */
    return 100 + (int)std::lround(evidence * 144.0);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: tablegen OUTPUT\n");
        return 2;
    }
    static uint8_t table[256 * 256];
    for (int row = 0; row < 256; row++)
        for (int col = 0; col < 256; col++)
            table[row * 256 + col] = (uint8_t)block_value(row, col);
    FILE *f = fopen(argv[1], "wb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    int32_t size = 256;
    bool ok = fwrite(&size, sizeof size, 1, f) == 1 && fwrite(table, sizeof table, 1, f) == 1;
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : 1;
}
