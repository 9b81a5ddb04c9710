/* synth_internal: the synthetic scene's state and helpers shared by its
 * source files (synthetic.cpp: simulation and API, synth_background.cpp: the
 * static background, synth_render.cpp: frames and truth). Not a public API. */
#pragma once

#include "platform/capture/synthetic.h"

#include <cstdint>
#include <vector>

namespace synth
{

/* The 640 x 480 design grid the scene is laid out on. */
constexpr float DESIGN_W = 640.0f;
constexpr float DESIGN_H = 480.0f;

/* Lanes: centre x of counter and lane, area rectangle in design units. */
constexpr float LANE_X[SYNTH_AREAS] = {128.0f, 320.0f, 512.0f};
constexpr float AREA_HALF_W = 32.0f;
constexpr float AREA_Y0 = 112.0f;
constexpr float AREA_Y1 = 432.0f;
/* Queue slots: slot 0 is served at the counter, slot k stands k * SLOT_DY below. */
constexpr float SLOT0_Y = 134.0f;
constexpr float SLOT_DY = 34.0f;
/* Where people enter a lane from below, and where they leave it. */
constexpr float ENTRY_Y = 452.0f;
constexpr float LEAVE_Y = 122.0f;
constexpr float EXIT_X[SYNTH_AREAS] = {224.0f, 416.0f, 592.0f};
/* Counters (desks) along the top. */
constexpr float DESK_HALF_W = 64.0f;
constexpr float DESK_Y0 = 36.0f;
constexpr float DESK_Y1 = 100.0f;

constexpr int MAX_PEOPLE = 64;
constexpr double TWO_PI = 6.283185307179586;

/* Hashing and random numbers (all integer arithmetic: identical everywhere). */
inline uint64_t mix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}
inline uint32_t hash3(uint64_t seed, int32_t a, int32_t b)
{
    return static_cast<uint32_t>(
        mix64(seed ^ mix64((static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b))) >> 32);
}

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed = 1) : s(mix64(seed) | 1) {}
    uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545f4914f6cdd1dull;
    }
    /* uniform in [0, 1) */
    double uni() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double range(double lo, double hi) { return lo + (hi - lo) * uni(); }
    /* exponential with mean 1 */
    double expo();
};

/* LINGERING: somebody who walks to a spot beside the lanes, stands there for
 * minutes (waiting for someone, looking at a shelf) and walks off again. */
enum State : uint8_t { FREE = 0, APPROACH, QUEUED, SERVING, LEAVING, PASSING, LINGERING };

/* Clothing: plain cloth shows only its folds; fabric has a blotchy print or
 * weave a few pixels across; patterned clothing has stripes or checks. */
enum Clothing : uint8_t { PLAIN = 0, FABRIC, PATTERNED };

struct Person {
    State state = FREE;
    bool standing = false; /* at its queue spot (sways instead of walking) */
    int8_t lane = -1;
    int8_t slot = -1;   /* index in its lane's queue */
    float x = 0, y = 0; /* body centre, design units */
    float speed = 50;   /* design units per second */
    float wx[3] = {}, wy[3] = {};
    int8_t nwp = 0, wpi = 0; /* waypoints; an APPROACH ends at its queue slot */
    float offx = 0;          /* sideways offset of its queue spot */
    float walk_phase = 0;
    float sway_amp = 1, sway_period = 3, sway_phase = 0;
    float serve_left = 0; /* seconds still to be served, or to linger */
    /* appearance */
    float brx = 12, bry = 17, hr = 6.5f; /* body semi-axes, head radius at scale 1 */
    uint8_t shirt = 60, trousers = 50, hair = 40;
    Clothing clothing = PLAIN;
    uint8_t pattern = 0;    /* PATTERNED: 1 horizontal stripes, 2 vertical, 3 checks */
    uint8_t period = 6;     /* stripe period, or FABRIC's blotch size, in pixels */
    int8_t stripe_amp = 20; /* signed luma offset of the stripes or blotches */
    uint8_t tex_amp = 6;    /* fine grain */
    uint8_t fold_amp = 4;   /* vertical folds of the cloth, luma */
    uint8_t fold_period = 9;
    int8_t side_shade = 0; /* percent darker at the right edge (negative: left) */
    uint8_t shadow = 15;   /* percent the floor darkens at the centre of its shadow */
    uint32_t tex_seed = 0;
};

/* A person's silhouette in pixel coordinates (continuous: pixel x covers
 * [x, x+1)). */
struct Geometry {
    float bcx, bcy, brx, bry; /* body ellipse */
    float hcx, hcy, hrx, hry; /* head ellipse */
    int y0, y1;               /* rows that may be covered, inclusive, clipped */
};

} // namespace synth

struct synth_scene {
    int w = 0, h = 0;
    float sx = 1, sy = 1; /* pixels per design unit */
    synth_options opt;
    std::vector<uint8_t> bg;    /* background luma, w*h */
    std::vector<int8_t> noise;  /* NOISE_OFFSETS + w*h noise samples */
    std::vector<uint8_t> truth; /* w*h */
    bool truth_valid = false;
    double t = 0;
    uint64_t steps = 0;
    synth::Rng rng;                      /* appearance, service, routes */
    synth::Rng arrival_rng[SYNTH_AREAS]; /* per-lane arrival times */
    synth::Rng pass_rng;                 /* passer-by times */
    synth::Rng linger_rng;               /* when people come to linger, where, how long */
    double next_arrival[SYNTH_AREAS] = {};
    double next_pass = 0;
    double next_linger = 0;
    float demand_phase[SYNTH_AREAS][2] = {};
    synth::Person people[synth::MAX_PEOPLE];
    int queue[SYNTH_AREAS][SYNTH_QUEUE_MAX] = {};
    int qlen[SYNTH_AREAS] = {};
    synth_rect areas[SYNTH_AREAS] = {};
};

namespace synth
{

constexpr int NOISE_OFFSETS = 65536;

void build_background(synth_scene *s);
void build_noise(synth_scene *s);
Geometry person_geometry(const synth_scene *s, const Person &p);
/* Span of row y (pixel) inside an ellipse; false when the row misses it.
 * Covers pixel columns [*xa, *xb], clipped to [0, w-1]. */
bool ellipse_span(float cx, float cy, float rx, float ry, int y, int w, int *xa, int *xb);
/* Indices of the visible people, sorted back to front (by y, then index). */
int draw_order(const synth_scene *s, int *order);
double light_gain(const synth_scene *s);
/* A new person's looks, size and manner of standing (synth_look.cpp). */
void new_look(synth_scene *s, Person &p);
/* How long one customer is served at a lane with this mean (seconds). */
double serve_time(synth_scene *s, double mean);

} // namespace synth
