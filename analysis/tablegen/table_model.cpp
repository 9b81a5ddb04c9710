/* table_model: decision table of the background patch model from
 * calibration statistics (see table_model.h and docs/decision-table.md). */
#include "analysis/tablegen/table_model.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

static const double PRIOR_WEIGHT = 50.0; /* blocks' worth of base rate mixed into every bin */
static const uint64_t MIN_OBSERVED = 20; /* bins with fewer blocks do not constrain the shape */
static const int MATCH_COL = 232;        /* correlation 0.9: background at every contrast */
/* The threshold maximises F-beta at block level. The loop erodes the map
 * before use, which removes every foreground block without four foreground
 * neighbours, so the blocks must be found more completely than an F1 optimum
 * would: beta 2 weighs recall four times precision. */
static const double FG_BETA = 2.0;
static const double FG_NIGHT_QUANTILE = 0.98;   /* noise-only rows below fg_row */
static const double FG_FULL_QUANTILE = 0.999;   /* rows from here: full evidence */
static const double NIGHT_TARGET = 35.0;      /* activity per cell; night mode below 55 */

void tabmodel_stats_clear(tabmodel_stats *s)
{
    memset(s, 0, sizeof *s);
}

void tabmodel_stats_add(tabmodel_stats *s, int row, int col, bool person)
{
    int r = std::clamp(row, 0, TABMODEL_DIM - 1) / TABMODEL_BIN_WIDTH;
    int c = std::clamp(col, 0, TABMODEL_DIM - 1) / TABMODEL_BIN_WIDTH;
    s->all[r][c]++;
    if (person)
        s->fg[r][c]++;
}

static void write_matrix(FILE *f, const char *key, const uint64_t m[TABMODEL_BINS][TABMODEL_BINS])
{
    for (int r = 0; r < TABMODEL_BINS; r++) {
        fprintf(f, "%s %d", key, r);
        for (int c = 0; c < TABMODEL_BINS; c++)
            fprintf(f, " %llu", (unsigned long long)m[r][c]);
        fputc('\n', f);
    }
}

int tabmodel_stats_write(const char *path, const tabmodel_stats *s, const char *comment)
{
    FILE *f = fopen(path, "w");
    if (!f) {
        perror(path);
        return -1;
    }
    fprintf(f, "# Background model calibration statistics, written by calibrate.\n");
    if (comment && *comment)
        fprintf(f, "%s", comment);
    fprintf(f, "# all R c0..c%d: blocks in row bin R (contrast index / %d), column bin c\n", TABMODEL_BINS - 1,
            TABMODEL_BIN_WIDTH);
    fprintf(f, "# fg R c0..: of those, blocks covered >= 30 %% by a person\n");
    fprintf(f, "# night ROW COUNT: contrast index histogram of the noise-only scene\n");
    fprintf(f, "# day ROW COUNT: contrast index histogram of the lit scenes' person-free blocks\n");
    if (s->choice.set) {
        fprintf(f, "# param NAME VALUE: table parameters chosen by the chain simulation\n");
        fprintf(f, "param fg_row %d\n", s->choice.fg_row);
        fprintf(f, "param fg_full_row %d\n", s->choice.fg_full_row);
        fprintf(f, "param p_fg %.4f\n", s->choice.p_fg);
        fprintf(f, "param p_sure %.4f\n", s->choice.p_sure);
        fprintf(f, "param e_min %.4f\n", s->choice.e_min);
        fprintf(f, "param band_row %d\n", s->choice.band_row);
        fprintf(f, "param band_col %d\n", s->choice.band_col);
    }
    fprintf(f, "bins %d %d\n", TABMODEL_BINS, TABMODEL_BIN_WIDTH);
    write_matrix(f, "all", s->all);
    write_matrix(f, "fg", s->fg);
    for (int r = 0; r < TABMODEL_DIM; r++)
        if (s->night_rows[r])
            fprintf(f, "night %d %llu\n", r, (unsigned long long)s->night_rows[r]);
    for (int r = 0; r < TABMODEL_DIM; r++)
        if (s->day_rows[r])
            fprintf(f, "day %d %llu\n", r, (unsigned long long)s->day_rows[r]);
    bool ok = !ferror(f);
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}

int tabmodel_stats_read(const char *path, tabmodel_stats *s)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        perror(path);
        return -1;
    }
    tabmodel_stats_clear(s);
    char line[4096];
    int lineno = 0, rc = 0;
    while (rc == 0 && fgets(line, sizeof line, f)) {
        lineno++;
        char key[16];
        int idx, used = 0;
        if (line[0] == '#' || line[0] == '\n')
            continue;
        char name[32];
        double value;
        if (sscanf(line, "param %31s %lf", name, &value) == 2) {
            tabmodel_choice &c = s->choice;
            c.set = true;
            if (!strcmp(name, "fg_row") && value >= 0 && value < (double)TABMODEL_DIM)
                c.fg_row = (int)value;
            else if (!strcmp(name, "fg_full_row") && value >= 0 && value < (double)TABMODEL_DIM)
                c.fg_full_row = (int)value;
            else if (!strcmp(name, "p_fg") && value >= 0 && value <= 1)
                c.p_fg = value;
            else if (!strcmp(name, "p_sure") && value >= 0 && value <= 1)
                c.p_sure = value;
            else if (!strcmp(name, "e_min") && value >= 0 && value <= 1)
                c.e_min = value;
            else if (!strcmp(name, "band_row") && value >= 0 && value < (double)TABMODEL_DIM)
                c.band_row = (int)value;
            else if (!strcmp(name, "band_col") && value >= 0 && value <= (double)TABMODEL_DIM)
                c.band_col = (int)value;
            else
                rc = -1;
            continue;
        }
        if (sscanf(line, "%15s %d%n", key, &idx, &used) != 2) {
            rc = -1;
        } else if (!strcmp(key, "bins")) {
            int width = 0;
            if (idx != TABMODEL_BINS || sscanf(line + used, "%d", &width) != 1 || width != TABMODEL_BIN_WIDTH)
                rc = -1;
        } else if (!strcmp(key, "night") || !strcmp(key, "day")) {
            unsigned long long n;
            if (idx < 0 || idx >= TABMODEL_DIM || sscanf(line + used, "%llu", &n) != 1)
                rc = -1;
            else
                (key[0] == 'n' ? s->night_rows : s->day_rows)[idx] = n;
        } else if (!strcmp(key, "all") || !strcmp(key, "fg")) {
            uint64_t(*m)[TABMODEL_BINS] = key[0] == 'a' ? s->all : s->fg;
            const char *p = line + used;
            for (int c = 0; rc == 0 && c < TABMODEL_BINS; c++) {
                unsigned long long n;
                int step = 0;
                if (idx < 0 || idx >= TABMODEL_BINS || sscanf(p, "%llu%n", &n, &step) != 1)
                    rc = -1;
                else
                    m[idx][c] = n, p += step;
            }
        } else {
            rc = -1;
        }
    }
    if (rc != 0)
        fprintf(stderr, "%s:%d: bad statistics line\n", path, lineno);
    fclose(f);
    return rc;
}

/* Makes p non-decreasing with the row and non-increasing with the column:
 * each observed bin is a lower bound for the bins with more evidence (higher
 * row, lower column) and an upper bound for those with less; a bin takes the
 * middle of its two envelopes. */
static void monotone(const double raw[TABMODEL_BINS][TABMODEL_BINS], const bool seen[TABMODEL_BINS][TABMODEL_BINS],
                     double base, double out[TABMODEL_BINS][TABMODEL_BINS])
{
    const int B = TABMODEL_BINS;
    double lo[B][B], hi[B][B]; /* lower envelope (max of weaker), upper (min of stronger) */
    for (int r = 0; r < B; r++)
        for (int c = B - 1; c >= 0; c--) {
            double v = seen[r][c] ? raw[r][c] : -1.0;
            if (r > 0)
                v = std::max(v, lo[r - 1][c]);
            if (c < B - 1)
                v = std::max(v, lo[r][c + 1]);
            lo[r][c] = v;
        }
    for (int r = B - 1; r >= 0; r--)
        for (int c = 0; c < B; c++) {
            double v = seen[r][c] ? raw[r][c] : 2.0;
            if (r < B - 1)
                v = std::min(v, hi[r + 1][c]);
            if (c > 0)
                v = std::min(v, hi[r][c - 1]);
            hi[r][c] = v;
        }
    for (int r = 0; r < B; r++)
        for (int c = 0; c < B; c++) {
            bool has_lo = lo[r][c] >= 0.0, has_hi = hi[r][c] <= 1.0;
            out[r][c] = has_lo && has_hi ? (lo[r][c] + hi[r][c]) / 2 : has_lo ? lo[r][c] : has_hi ? hi[r][c] : base;
        }
    /* The fill-in at the edges of the data can leave small dents: a last
     * running maximum in the evidence direction removes them. */
    for (int r = 0; r < B; r++)
        for (int c = B - 1; c >= 0; c--) {
            if (r > 0)
                out[r][c] = std::max(out[r][c], out[r - 1][c]);
            if (c < B - 1)
                out[r][c] = std::max(out[r][c], out[r][c + 1]);
        }
}

/* Posterior at a table entry: bilinear between bin centres. */
static double interpolate(const double p[TABMODEL_BINS][TABMODEL_BINS], int row, int col)
{
    auto axis = [](int x, int *i0, double *t) {
        const double width = TABMODEL_BIN_WIDTH;
        double u = (x - (width - 1) / 2.0) / width;
        u = std::clamp(u, 0.0, (double)(TABMODEL_BINS - 1));
        *i0 = std::min((int)u, TABMODEL_BINS - 2);
        *t = u - *i0;
    };
    int r0, c0;
    double tr, tc;
    axis(row, &r0, &tr);
    axis(col, &c0, &tc);
    double top = p[r0][c0] * (1 - tc) + p[r0][c0 + 1] * tc;
    double bottom = p[r0 + 1][c0] * (1 - tc) + p[r0 + 1][c0 + 1] * tc;
    return top * (1 - tr) + bottom * tr;
}

/* Smallest row with at least quantile q of the histogram's mass at or
 * below it; fallback for an empty histogram. */
static int quantile_row(const uint64_t *hist, double q, int fallback)
{
    uint64_t total = 0, run = 0;
    for (int r = 0; r < TABMODEL_DIM; r++)
        total += hist[r];
    if (total == 0)
        return fallback;
    for (int r = 0; r < TABMODEL_DIM; r++) {
        run += hist[r];
        if ((double)run >= q * (double)total)
            return r;
    }
    return TABMODEL_DIM - 1;
}

/* Background value of a row with the texture ramp from flat (value 99) to
 * trusted (value 0). */
static double ramp_value(int row, int flat, int sure)
{
    double trust = std::clamp((double)(row - flat) / (double)(sure - flat), 0.0, 1.0);
    return (double)TABMODEL_FLAT * (1.0 - trust);
}

/* Mean |value - 128| of a row histogram under the ramp. */
static double activity_of(const uint64_t *hist, int flat, int sure)
{
    double sum = 0, n = 0;
    for (int r = 0; r < TABMODEL_DIM; r++) {
        sum += (double)hist[r] * std::fabs(ramp_value(r, flat, sure) - 128.0);
        n += (double)hist[r];
    }
    return n > 0 ? sum / n : 0.0;
}

/* The ramp that gives the lit background the most activity while the night
 * scene stays at NIGHT_TARGET or below. */
static void choose_ramp(const tabmodel_stats *s, tabmodel_fit *f)
{
    f->flat_row = 48, f->sure_row = 96;
    double best = -1;
    for (int flat = 1; flat < TABMODEL_DIM - 1; flat++)
        for (int sure = flat + 1; sure < TABMODEL_DIM; sure++) {
            double night = activity_of(s->night_rows, flat, sure);
            if (night > NIGHT_TARGET)
                continue;
            double day = activity_of(s->day_rows, flat, sure);
            if (day > best + 1e-9) {
                best = day;
                f->flat_row = flat, f->sure_row = sure;
            }
            break; /* later sure rows only lower the day activity */
        }
    f->night_activity = activity_of(s->night_rows, f->flat_row, f->sure_row);
    f->day_activity = activity_of(s->day_rows, f->flat_row, f->sure_row);
}

/* Threshold on the monotone posterior with the best block-level F-beta over
 * the bins that may become foreground at all. */
static double best_threshold(const tabmodel_stats *s, const double p[TABMODEL_BINS][TABMODEL_BINS], int fg_row,
                             double *f1_out)
{
    struct bin {
        double p;
        uint64_t all, fg;
    };
    std::vector<bin> bins;
    uint64_t total_fg = 0;
    for (int r = 0; r < TABMODEL_BINS; r++)
        for (int c = 0; c < TABMODEL_BINS; c++) {
            total_fg += s->fg[r][c];
            if (r * TABMODEL_BIN_WIDTH >= fg_row && (c + 1) * TABMODEL_BIN_WIDTH <= MATCH_COL)
                bins.push_back({p[r][c], s->all[r][c], s->fg[r][c]});
        }
    std::sort(bins.begin(), bins.end(), [](const bin &a, const bin &b) { return a.p > b.p; });
    double best_f1 = 0.0, best_t = 0.5;
    uint64_t tp = 0, marked = 0;
    for (size_t i = 0; i < bins.size(); i++) {
        tp += bins[i].fg;
        marked += bins[i].all;
        if (i + 1 < bins.size() && bins[i + 1].p == bins[i].p)
            continue;
        const double b2 = FG_BETA * FG_BETA;
        double f1 = total_fg + marked ? (1 + b2) * (double)tp / (b2 * (double)total_fg + (double)marked) : 0.0;
        if (f1 > best_f1)
            best_f1 = f1, best_t = bins[i].p;
    }
    *f1_out = best_f1;
    return best_t;
}

int tabmodel_build(const tabmodel_stats *s, uint8_t *table, tabmodel_fit *fit, const tabmodel_choice *choice)
{
    static tabmodel_fit local;
    tabmodel_fit *f = fit ? fit : &local;
    const int B = TABMODEL_BINS;
    uint64_t all = 0, fg = 0;
    for (int r = 0; r < B; r++)
        for (int c = 0; c < B; c++)
            all += s->all[r][c], fg += s->fg[r][c];
    if (all == 0)
        return -1;
    f->base_rate = (double)fg / (double)all;

    /* Rows below the foreground gate never give foreground. Many of their
     * blocks are people (clipped white shirts, plain clothes, people already
     * learned into the background, at any correlation), but that says nothing
     * about textured blocks: as lower bounds they would lift the posterior of
     * every row above them. So only the gate's bin and those above shape it. */
    f->fg_row = quantile_row(s->night_rows, FG_NIGHT_QUANTILE, 40);
    const int gate_bin = f->fg_row / TABMODEL_BIN_WIDTH;

    /* Per bin: the share of person blocks, shrunk towards the base rate so
     * that thinly populated bins say little. */
    double raw[B][B];
    bool seen[B][B];
    for (int r = 0; r < B; r++)
        for (int c = 0; c < B; c++) {
            raw[r][c] = ((double)s->fg[r][c] + PRIOR_WEIGHT * f->base_rate) / ((double)s->all[r][c] + PRIOR_WEIGHT);
            seen[r][c] = s->all[r][c] >= MIN_OBSERVED && r >= gate_bin;
        }
    monotone(raw, seen, f->base_rate, f->p);

    choose_ramp(s, f);
    f->fg_full_row = std::max(quantile_row(s->night_rows, FG_FULL_QUANTILE, 76), f->fg_row + 1);
    f->match_col = MATCH_COL;
    f->p_fg = best_threshold(s, f->p, f->fg_row, &f->f1_binned);
    f->p_sure = (f->p_fg + 1.0) / 2.0;
    f->e_min = 0.0;
    f->band_row = f->fg_row, f->band_col = 0;
    f->chosen = false;
    if (!choice || !choice->set)
        choice = &s->choice;
    if (choice->set) {
        f->fg_row = choice->fg_row;
        f->fg_full_row = std::max(choice->fg_full_row, f->fg_row + 1);
        f->p_fg = choice->p_fg;
        f->p_sure = std::max(choice->p_sure, f->p_fg + 1e-6);
        f->e_min = choice->e_min;
        f->band_row = std::min(choice->band_row, f->fg_row);
        f->band_col = choice->band_col;
        f->chosen = true;
    }

    for (int row = 0; row < TABMODEL_DIM; row++) {
        int background = (int)std::lround(ramp_value(row, f->flat_row, f->sure_row));
        /* Where noise alone can reach, evidence stays weak: such a block
         * still counts in the foreground map but adds little heat. */
        double texture = std::clamp((double)(row - f->fg_row + 1) / (double)(f->fg_full_row - f->fg_row + 1), 0.0, 1.0);
        for (int col = 0; col < TABMODEL_DIM; col++) {
            double p = interpolate(f->p, row, col);
            int v;
            /* Below fg_row a band of rows may still be foreground where
             * the correlation is clearly low. */
            bool may = row >= f->fg_row || (row >= f->band_row && col < f->band_col);
            if (may && col < f->match_col && p >= f->p_fg) {
                double e = std::min((p - f->p_fg) / (f->p_sure - f->p_fg), 1.0) * texture;
                e = f->e_min + (1.0 - f->e_min) * e;
                v = TABMODEL_FG_FIRST + (int)std::lround(e * (TABMODEL_FG_SURE - TABMODEL_FG_FIRST));
            } else {
                v = background; /* the more texture, the further from 128 */
            }
            table[row * TABMODEL_DIM + col] = (uint8_t)v;
        }
    }
    return 0;
}

int tabmodel_write_table(const char *path, const uint8_t *table)
{
    FILE *f = fopen(path, "wb");
    if (!f) {
        perror(path);
        return -1;
    }
    int32_t size = TABMODEL_DIM;
    bool ok = fwrite(&size, sizeof size, 1, f) == 1 && fwrite(table, TABMODEL_DIM * TABMODEL_DIM, 1, f) == 1;
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}

static void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((uint8_t)(v >> shift));
}

static void put_chunk(std::vector<uint8_t> &out, const char *type, const uint8_t *data, size_t n)
{
    put32(out, (uint32_t)n);
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + n);
    put32(out, (uint32_t)crc32(0, out.data() + start, (uInt)(n + 4)));
}

/* Background navy (trusted) to pale grey (no texture); foreground yellow
 * (weak) to red (saturated); values of 245 and above black. */
static void colour_of(int v, uint8_t rgb[3])
{
    if (v < 100) {
        rgb[0] = rgb[1] = (uint8_t)(v * 2);
        rgb[2] = (uint8_t)(90 + v * 165 / 99);
    } else if (v < 245) {
        int level = std::min((v - 100) * 3, 255);
        rgb[0] = 255;
        rgb[1] = (uint8_t)(230 - level * 230 / 255);
        rgb[2] = 0;
    } else {
        rgb[0] = rgb[1] = rgb[2] = 0;
    }
}

int tabmodel_write_png(const char *path, const uint8_t *table)
{
    const int W = TABMODEL_DIM, H = TABMODEL_DIM;
    std::vector<uint8_t> raw((size_t)H * (1 + 3 * W));
    for (int y = 0; y < H; y++) {
        uint8_t *line = &raw[(size_t)y * (1 + 3 * W)];
        line[0] = 0; /* filter: none */
        for (int x = 0; x < W; x++)
            colour_of(table[y * W + x], line + 1 + 3 * x);
    }
    uLongf packed_size = compressBound((uLong)raw.size());
    std::vector<uint8_t> packed(packed_size);
    if (compress(packed.data(), &packed_size, raw.data(), (uLong)raw.size()) != Z_OK)
        return -1;
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t ihdr[13] = {0, 0, 1, 0, 0, 0, 1, 0, 8, 2, 0, 0, 0}; /* 256 x 256, 8-bit RGB */
    put_chunk(png, "IHDR", ihdr, sizeof ihdr);
    put_chunk(png, "IDAT", packed.data(), packed_size);
    put_chunk(png, "IEND", nullptr, 0);
    FILE *f = fopen(path, "wb");
    if (!f) {
        perror(path);
        return -1;
    }
    bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}
