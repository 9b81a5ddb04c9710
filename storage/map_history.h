/* map_history: the stored 5-minute heat maps that the heat-map pages read
 * (pictures of past intervals, the ".hmp" export, the list of stored maps).
 *
 * One file on flash, "/usr/local/packages/viru/localdata/hmphist.buf", so the
 * maps survive restarts and reboots: MAP_HISTORY_SLOTS slots of 5 minutes
 * (5 days), slot index (T / 300) mod 1440 for slot time T. A slot is seven
 * uint32 words (map_history_slot) followed by N bytes, the average
 * contribution per frame of each cell (0..255). Slot T holds the 5 minutes
 * ending at T. The file is written with pwrite and read with pread; a slot
 * counts only when its time matches and its check word matches its contents,
 * so a half-written slot (crash, power cut, concurrent read) is never taken.
 * See docs/storage.md for the layout and the write order. */
#pragma once

#include <cstdint>

struct heatmap;

enum { MAP_HISTORY_SLOTS = 1440, MAP_HISTORY_SAMPTIME = 300, MAP_HISTORY_HEADER = 28 };

#define MAP_HISTORY_FILE "/usr/local/packages/viru/localdata/hmphist.buf"

/* The seven header words of a slot, in file order. */
struct map_history_slot {
    uint32_t width, height;             /* cells */
    uint32_t image_width, image_height; /* pixels */
    uint32_t check;                     /* CRC-32 of weight, time and cells */
    uint32_t weight;                    /* frames the slot averages; 0 = none */
    uint32_t time;                      /* slot time; 0 = empty */
};

struct map_history {
    int fd; /* -1 when closed or unusable */
    int cells;
    uint32_t width, height, image_width, image_height;
};

/* Opens or creates the file for an analysis frame of width x height pixels
 * (a file made for another frame size is replaced). 0, or -1 when the file is
 * unusable: logged, and the service runs on without stored maps. */
int map_history_open(map_history *h, int width, int height);
void map_history_close(map_history *h);
/* Deletes the file (closing it first when open). */
void map_history_remove(map_history *h);

/* Slot index of slot time t. */
int map_history_index(uint32_t t);

/* Cell averages of a heat map: cell / count, capped at 255 (0 for count 0). */
void map_history_average(const heatmap *m, unsigned char *out);
/* Stores slot t (a multiple of 300) with the given weight and h->cells
 * averages. 0, or -1 when closed or the write failed (logged). */
int map_history_store(map_history *h, uint32_t t, uint32_t weight, const unsigned char *cells);

/* Reads the slot of slot time t: 0 with its header and (when cells is not
 * null) its h->cells bytes when it holds t and is intact; -1 otherwise. */
int map_history_read(const map_history *h, uint32_t t, map_history_slot *hdr, unsigned char *cells);
/* Slot time stored at slot index i, for listing: the time when the slot is
 * intact, else 0. */
uint32_t map_history_time_at(const map_history *h, int i);
