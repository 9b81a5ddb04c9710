/* synthetic: a deterministic, simulated queue scene for the emulated camera.
 *
 * A fixed camera looks at three service counters along the top of the image
 * with one queue lane in front of each. People arrive from the bottom and the
 * sides, walk to the end of one of the three queues, shuffle forward as the
 * queue moves, wait while they are served at the counter, then leave through
 * the gaps between the lanes. A few passers-by cross the bottom of the image,
 * and now and then somebody stands in a gangway between the lanes for one to
 * five minutes. Demand rises and falls over minutes, differently for each
 * lane, so each queue goes from empty to about 8 people and back.
 *
 * The people vary as in a real queue (synth_look.cpp): children and large
 * adults; plain clothes, printed fabric, stripes and checks; lit from above
 * and from one side, with a soft shadow on the floor; a third stand nearly
 * still, and one customer in ten is served for minutes.
 *
 * The scene gives the ground truth a foreground detector and a per-region
 * people estimate can be scored against: the per-pixel person mask and the
 * number of people standing in each queue area.
 *
 * Coordinates: the scene is laid out on a 640 x 480 design grid and scaled
 * to the frame size (x by width/640, y by height/480); 640x480, 640x360 and
 * 640x640 are the analysis sizes, any size of at least 16 x 16 works.
 *
 * Queue areas (synth_area_rect), in pixels, x/y of the top-left corner, w x h.
 * Every edge is a multiple of 16 (the service draws regions on a 16 x 16 grid):
 *
 *   640x480   area 0: x  96 y 112 w 64 h 320   (16x16 cells: cols 6-9,   rows 7-26)
 *             area 1: x 288 y 112 w 64 h 320   (16x16 cells: cols 18-21, rows 7-26)
 *             area 2: x 480 y 112 w 64 h 320   (16x16 cells: cols 30-33, rows 7-26)
 *   640x360   areas at the same x, y  80 h 240 (rows 5-19)
 *   640x640   areas at the same x, y 144 h 432 (rows 9-35)
 *
 * (Other sizes: each design edge scaled and rounded to the nearest multiple of
 * 16, kept at least 16 x 16 and inside the frame's whole 16 x 16 cells; in
 * frames much smaller than 640 x 480 areas may touch or overlap.)
 *
 * Determinism: the same size, options and sequence of synth_step /
 * synth_render calls give identical frames and truth. Rendering is a pure
 * function of the current state: rendering twice without a step gives the
 * same frame (the sensor noise changes with every synth_step call).
 *
 * Not thread-safe per scene; separate scenes are independent. */
#pragma once

#include <cstdint>

struct synth_scene;

struct synth_options {
    uint64_t seed = 1;
    /* Global light change: gain = 1 + light_amplitude * sin(2 pi t / light_period).
     * 0.03 is a few percent; 0.5 swings the whole image by +/-50 %. */
    double light_amplitude = 0.03;
    double light_period = 300.0; /* seconds */
    /* Light level of the whole scene on the same sensor: 1 is the lit shop,
     * 0.5 a dim one (half the light; the sensor noise stays as it is). */
    double brightness = 1.0;
    /* Night: a dark (mean about 15 grey levels), textureless scene with sensor
     * noise only and no people. */
    bool night = false;
    /* People on/off (off: the empty background with noise and light change). */
    bool people = true;
    /* Sensor noise, standard deviation in grey levels (0: none). */
    double noise_sigma = 2.5;
    /* Simulated seconds run at creation (in 0.1 s steps) so that the scene
     * does not start empty; part of the deterministic state. */
    double warmup = 0.0;
};

/* Named scene kinds, applied on top of the options already set:
 *   night      dark, textureless, noise only, no people
 *   nopeople   the empty shop
 *   dim        half the light on the same sensor (brightness 0.5)
 *   noisy      a noisy sensor (noise sigma 5 grey levels)
 *   fastlight  fast light changes: +/-30 % with a period of 20 s
 * Returns false (and leaves *options alone) for any other name. */
bool synth_apply_kind(const char *name, synth_options *options);

/* A rectangle in pixels: top-left corner and size. */
struct synth_rect {
    int x, y, w, h;
};

enum { SYNTH_AREAS = 3, SYNTH_QUEUE_MAX = 9 /* the one served and 8 waiting */ };

/* Creates a scene of width x height pixels (each 16..8192), or returns
 * nullptr for a bad size or out of memory. Time starts at 0. */
synth_scene *synth_create(int width, int height, const synth_options &options);
void synth_free(synth_scene *scene);

/* Advances the simulation by dt_seconds (negative counts as 0; long steps are
 * simulated in sub-steps of at most 0.1 s). Every call, even with dt 0, moves
 * the sensor noise to a new pattern. */
void synth_step(synth_scene *scene, double dt_seconds);

/* Writes the current frame as 8-bit luma: height rows of width bytes, rows
 * stride bytes apart (stride >= width). */
void synth_render(synth_scene *scene, uint8_t *luma, int stride);

/* Writes the current frame as interleaved 4:2:2 UYVY: 2 bytes per pixel,
 * chroma 128 at even offsets, luma at odd offsets, rows stride bytes apart
 * (stride >= 2 * width). */
void synth_render_uyvy(synth_scene *scene, uint8_t *out, int stride);

/* Ground truth of the current state. */

/* Per-pixel person mask, width * height bytes row by row without padding:
 * 1 where a person is drawn, 0 elsewhere (shadows are not people). Owned by
 * the scene, valid until the next synth_step or synth_free. */
const uint8_t *synth_truth_mask(synth_scene *scene);

/* People standing in queue area 0..2: the queue's members (being served or
 * waiting, including those shuffling forward) whose body centre lies inside
 * the area rectangle. People still walking to the end of the queue, leaving,
 * or passing by do not count. -1 for a bad area number. */
int synth_queue_count(const synth_scene *scene, int area);

/* The queue area rectangle in pixels (see the table above); {0,0,0,0} for a
 * bad area number. */
synth_rect synth_area_rect(const synth_scene *scene, int area);

/* Introspection, for tests, benchmarks and tools. */
double synth_time(const synth_scene *scene);        /* simulated seconds */
double synth_light_gain(const synth_scene *scene);  /* current global gain */
int synth_people_visible(const synth_scene *scene); /* people at least partly in the frame */
int synth_width(const synth_scene *scene);
int synth_height(const synth_scene *scene);
