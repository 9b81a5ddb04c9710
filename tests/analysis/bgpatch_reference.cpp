/* bgpatch_reference: the background patch update written out step by step,
 * with the square root and quotients done the slow, obvious way. */
#include "analysis/bgpatch_reference.h"

#include <cstdio>
#include <cstdlib>

static uint32_t ref_draw(RefPatch *m)
{
    m->rng = (m->rng + 1u) * 0x91E6D6A5u;
    return m->rng;
}

/* Bit-by-bit integer square root: largest r with r * r <= v. */
static int ref_isqrt(uint32_t v)
{
    uint32_t r = 0;
    // Ten bits are enough: the largest V an 8x8 block of bytes can give is 1,040,400 (half the
    // pixels 0, half 255), whose root is 1020.
    for (int bit = 9; bit >= 0; bit--) {
        uint32_t t = r | (1u << bit);
        if (t * t <= v)
            r = t;
    }
    return (int)r;
}

void ref_init(RefPatch *m, int width, int height, const std::vector<unsigned char> &table, uint32_t rng)
{
    m->width = width;
    m->height = height;
    // There is one state byte per pixel plus one per block, so 65 bytes per 8x8 block when both
    // sizes are multiples of 8. Byte 0 holds the block's spread estimate and bytes 1..64 its
    // coefficients.
    m->states.assign((size_t)width * height + (size_t)(width / 8) * (height / 8), 0);
    m->fcnt = 0;
    m->max_fcnt = -1;
    m->abssum = 0;
    m->rng = rng;
    m->table = table;
}

int ref_update(RefPatch *m, const VX_Image *frame, VX_Image *block_map)
{
    // The frame is counted before the checks, so refused frames still advance the learning-rate
    // schedule.
    m->fcnt++;
    if (frame->type != 9 || frame->width != m->width || frame->height != m->height)
        return 5;
    if (block_map && (block_map->width != m->width / 8 || block_map->height < m->height / 8))
        return 5;

    uint32_t limit = m->max_fcnt > 0 ? (uint32_t)m->max_fcnt : 9000u;
    uint32_t n = m->fcnt < limit ? m->fcnt : limit;
    // 6553600 is 100 in 16.16 fixed point, so rate = 100/n; k is its whole part and T scales the
    // fraction to 32 bits. For n = 3: rate 2184533, k 33, f 21845, T 1431633919, so a block steps
    // by 34 when the draw is below T and by 33 otherwise.
    uint32_t rate = 6553600u / n;
    uint32_t k = rate >> 16;
    uint32_t f = rate & 0xFFFF;
    uint32_t T = f * 65535u + ((f * 65535u) >> 16);

    int abssum = 0;
    int bw = m->width / 8;
    for (int br = 0; br < m->height / 8; br++) {
        for (int bc = 0; bc < bw; bc++) {
            int8_t *st = &m->states[(size_t)(br * bw + bc) * 65];
            int p[64];
            for (int i = 0; i < 64; i++)
                p[i] = frame->data[(size_t)(8 * br + i / 8) * frame->stride + 8 * bc + i % 8];

            uint32_t S = 0, Q = 0;
            for (int i = 0; i < 64; i++) {
                S += p[i];
                Q += p[i] * p[i];
            }
            // S >> 6 floors the mean. V is 64 times the variance, so sd is about 8 times the
            // standard deviation.
            int mean = (int)(S >> 6);
            uint32_t V = Q - (S * S) / 64;
            int sd = ref_isqrt(V);

            uint32_t x = ref_draw(m);
            int step = (int)(x < T ? k + 1 : k);
            int32_t R = 0;
            int s = st[0];
            // A step of 0 only measures the correlation; every state byte, st[0] included, stays
            // as it was.
            if (step == 0) {
                for (int i = 0; i < 64; i++)
                    R += st[1 + i] * (p[i] - mean);
            } else {
                for (int i = 0; i < 64; i++) {
                    int c = st[1 + i];
                    int a = sd * c;
                    int d = p[i] - mean;
                    // R uses each coefficient before it moves. The coefficient is pushed by step
                    // toward 128*d/sd and stays put on equality. Example: sd 16, d 4, c 0 gives a
                    // = 0 < 512, so c rises.
                    R += c * d;
                    if (128 * d < a)
                        st[1 + i] = (int8_t)(c - step);
                    if (a < 128 * d)
                        st[1 + i] = (int8_t)(c + step);
                    // The generator state is shared with ref_update. It advances by one step,
                    // wraps modulo 2^32 and returns the new state. A block draws once, and once
                    // more per pixel when it learns. The draw order must match the production
                    // update for the two to stay equal.
                    if (ref_draw(m) < 0x3FFFFFFu) {
                        int e = abs(a - 128 * d);
                        if (e < 16 * s)
                            s = s - step;
                        if (16 * s < e)
                            s = s + step;
                    }
                }
                st[0] = (int8_t)(s & 0xFF);
            }

            if (R < 0)
                R = 0;
            // A flat block has sd 0 and every d 0, so R is 0, column 0, sigma at least 1 and row
            // 0: it reads table entry 0.
            int column = 2 * R / (sd > 1 ? sd : 1);
            if (column > 255)
                column = 255;
            int sigma = (s * 97164) >> 16;
            if (sigma < 1)
                sigma = 1;
            int row = 64 * sd / (2 * sigma);
            if (row > 255)
                row = 255;
            int v = m->table[row * 256 + column];
            if (block_map)
                block_map->data[(size_t)br * block_map->stride + bc] = (unsigned char)v;
            abssum += abs(v - 128);
        }
    }
    m->abssum = abssum;
    return 0;
}

std::vector<unsigned char> ref_make_table(RefTableKind kind, int value)
{
    std::vector<unsigned char> t(65536);
    for (int row = 0; row < 256; row++)
        for (int col = 0; col < 256; col++) {
            int v = 0;
            switch (kind) {
            case REF_TABLE_CONSTANT: v = value; break;
            case REF_TABLE_COLUMN: v = col; break;
            case REF_TABLE_ROW: v = row; break;
            // Sums above 255 wrap when stored as a byte, so the entries vary with both indexes.
            case REF_TABLE_MIXED: v = row * 31 + col * 17 + (row * col >> 3); break;
            case REF_TABLE_THRESHOLD: v = col >= value ? 40 : 200; break;
            }
            t[row * 256 + col] = (unsigned char)v;
        }
    return t;
}

bool ref_write_table_file(const std::string &path, int32_t size_word, const unsigned char *entries, size_t count)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // The size word is written in host byte order, and a count of 0 writes the word alone. Once
    // opened, the file is always closed. The result is false if opening, either write or closing
    // failed.
    bool ok = fwrite(&size_word, 4, 1, f) == 1 && (count == 0 || fwrite(entries, 1, count, f) == count);
    return fclose(f) == 0 && ok;
}
