/* bgpatch_reference: a plain, line-by-line implementation of the background
 * patch model update, kept in the tests as the yardstick the fast production
 * update must match bit for bit. Also builds small decision tables so tests
 * run without the shipped one. */
#pragma once

#include "analysis/vx_image.h"

#include <cstdint>
#include <string>
#include <vector>

struct RefPatch {
    int width = 0;
    int height = 0;
    std::vector<int8_t> states; /* 65 bytes per block */
    uint32_t fcnt = 0;
    int max_fcnt = -1;
    int abssum = 0;
    uint32_t rng = 0; /* its own generator, seeded like the production one */
    std::vector<unsigned char> table;
};

void ref_init(RefPatch *m, int width, int height, const std::vector<unsigned char> &table, uint32_t rng);
int ref_update(RefPatch *m, const VX_Image *frame, VX_Image *block_map);

/* Decision tables, 65536 entries, entry row * 256 + column. */
enum RefTableKind {
    REF_TABLE_CONSTANT, /* every entry = value */
    REF_TABLE_COLUMN,   /* entry = column (shows the correlation index) */
    REF_TABLE_ROW,      /* entry = row (shows the contrast index) */
    REF_TABLE_MIXED,    /* depends on row and column, so any index error shows */
    REF_TABLE_THRESHOLD /* background 40 when column >= value, else foreground 200 */
};
std::vector<unsigned char> ref_make_table(RefTableKind kind, int value = 0);

/* Writes a table file: int32 size word, then the entries (any byte count). */
bool ref_write_table_file(const std::string &path, int32_t size_word, const unsigned char *entries,
                          size_t count);
