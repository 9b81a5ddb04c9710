/* synthetic: the queue simulation and the public API (see synthetic.h). */
#include "platform/capture/synthetic.h"

#include "platform/capture/synth_internal.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>

using namespace synth;

namespace synth
{

// Simulates customers who arrive at three checkout lanes, queue, are served and leave, along with
// passers-by and people who linger, and exposes the scene through the synth_* functions.
// synth_create checks the size and options, seeds a separate random stream for each source of
// events, lays the queue areas on the 16-pixel grid, builds the background and noise, then runs
// the warm-up. synth_step advances time in substeps of at most MAX_SUBSTEP; each substep first
// spawns arrivals by thinning Poisson processes, then moves every person through its state machine
// (APPROACH, QUEUED, SERVING, LEAVING, or PASSING, LINGERING, back to FREE). person_geometry,
// ellipse_span and draw_order turn people into frame-space ellipses shared with the renderer and
// the truth mask, which synth_step marks stale. Rng::expo draws a unit-mean exponential by
// inverting the distribution function.
double Rng::expo()
{
    double u = uni();
    return -std::log(1.0 - u); /* 1 - u is in (0, 1] */
}

} // namespace synth

namespace
{

// Longest simulated interval per substep: a step of 0.25 s becomes ceil(2.5) = 3 substeps of about
// 0.083 s each.
constexpr double MAX_SUBSTEP = 0.1;

/* Demand of each lane: utilisation rho(t) = arrival rate * mean service
 * time. Above 1 the queue grows, below 1 it drains. Each lane has its own
 * service time, slow and fast waves and a smooth random component. */
struct LaneDemand {
    // Also turns utilisation into an arrival rate (rho / serve_mean) and scales serve_time.
    double serve_mean; /* seconds */
    // Periods are in seconds of scene time; random_amp scales the value noise, whose knots lie 75
    // s apart.
    double base, slow_amp, slow_period, fast_amp, fast_period, random_amp;
};
// Lane 0 peaks at 0.80 + 0.60 + 0.20 + 0.25 = 1.85 before the clamp; lane 2 can reach 1.95 and is
// cut to RHO_MAX.
constexpr LaneDemand DEMAND[SYNTH_AREAS] = {
    {28.0, 0.80, 0.60, 660.0, 0.20, 170.0, 0.25},
    {42.0, 0.75, 0.55, 1020.0, 0.25, 230.0, 0.25},
    {20.0, 0.80, 0.65, 480.0, 0.20, 130.0, 0.30},
};
// Upper clamp on rho and the envelope rate for thinning, so lane_rate never exceeds lane_rate_max.
constexpr double RHO_MAX = 1.9;
// pass_rate peaks at 1.6 times this, which is why substep thins against PASS_RATE * 1.6.
constexpr double PASS_RATE = 1.0 / 25.0; /* passers-by per second, mean */
// Constant rate, so lingerers need no thinning: on average one every 240 s.
constexpr double LINGER_RATE = 1.0 / 240.0; /* people who stand about, per second */

/* Smooth random value in [-1, 1] over u (knots at integers). */
double value_noise_1d(uint64_t seed, int lane, double u)
{
    // Knot values come from hashing (seed, lane, knot), so a seed always gives the same curve.
    double f = std::floor(u);
    int i = static_cast<int>(f);
    double a = hash3(seed ^ 0x5eedull, lane, i) * (1.0 / 4294967295.0) * 2.0 - 1.0;
    double b = hash3(seed ^ 0x5eedull, lane, i + 1) * (1.0 / 4294967295.0) * 2.0 - 1.0;
    double t = u - f;
    // Smoothstep 3t^2 - 2t^3 gives zero slope at each knot; at u = 2.5 the result is the midpoint
    // of knots 2 and 3.
    t = t * t * (3.0 - 2.0 * t);
    return a + (b - a) * t;
}

double lane_rho(const synth_scene *s, int lane, double t)
{
    const LaneDemand &d = DEMAND[lane];
    double rho = d.base + d.slow_amp * std::sin(TWO_PI * t / d.slow_period + s->demand_phase[lane][0]) +
                 d.fast_amp * std::sin(TWO_PI * t / d.fast_period + s->demand_phase[lane][1]) +
                 d.random_amp * value_noise_1d(s->opt.seed, lane, t / 75.0);
    // rho is kept in [0.05, 1.9], so a lane never goes completely quiet.
    return std::clamp(rho, 0.05, RHO_MAX);
}

double lane_rate_max(int lane)
{
    // Lane 0: 1.9 / 28 is about 0.068 candidate arrivals per second.
    return RHO_MAX / DEMAND[lane].serve_mean;
}
double lane_rate(const synth_scene *s, int lane, double t)
{
    return lane_rho(s, lane, t) / DEMAND[lane].serve_mean;
}

double pass_rate(const synth_scene *s, double t)
{
    // Varies between 0.4 and 1.6 times PASS_RATE with a 400 s period, reusing lane 0's fast phase.
    return PASS_RATE * (1.0 + 0.6 * std::sin(TWO_PI * t / 400.0 + s->demand_phase[0][1]));
}

float persp(float y)
{
    // Size factor from 0.8 at the top of the design frame to 1.2 at its bottom, so people lower in
    // the frame look closer.
    return 0.8f + 0.4f * y / DESIGN_H;
}

int alloc_person(synth_scene *s)
{
    // First FREE slot by linear scan; -1 when all MAX_PEOPLE slots are busy.
    for (int i = 0; i < MAX_PEOPLE; i++)
        if (s->people[i].state == FREE)
            return i;
    return -1;
}

/* A fresh person with a new look in a free slot (its index in *index), or
 * null when the scene is full. */
static Person *new_person(synth_scene *s, int *index)
{
    int i = alloc_person(s);
    if (i < 0)
        return nullptr;
    Person &p = s->people[i];
    // Clearing the slot first means no field left over from its previous occupant survives into
    // the new person.
    p = Person{};
    new_look(s, p);
    if (index)
        *index = i;
    return &p;
}

void spawn_passer(synth_scene *s)
{
    Person *pp = new_person(s, nullptr);
    if (!pp)
        return;
    Person &p = *pp;
    p.state = PASSING;
    // Overrides new_look's speed: passers walk a little faster.
    p.speed = static_cast<float>(s->rng.range(50, 85));
    bool from_left = s->rng.uni() < 0.5;
    float y0 = static_cast<float>(s->rng.range(448, 472));
    float y1 = static_cast<float>(s->rng.range(448, 472));
    // Starts and ends 40 design units beyond the side edges, crossing the frame near y 448 to 472.
    p.x = from_left ? -40.0f : DESIGN_W + 40.0f;
    p.y = y0;
    p.wx[0] = from_left ? DESIGN_W + 40.0f : -40.0f;
    p.wy[0] = y1;
    p.nwp = 1;
    p.wpi = 0;
}

void spawn_joiner(synth_scene *s, int lane)
{
    // A full queue turns the arrival into a passer rather than dropping it.
    if (s->qlen[lane] >= SYNTH_QUEUE_MAX) { /* full: walks on by */
        spawn_passer(s);
        return;
    }
    int i;
    Person *pp = new_person(s, &i);
    if (!pp)
        return;
    Person &p = *pp;
    p.state = APPROACH;
    p.lane = static_cast<int8_t>(lane);
    // The newcomer takes the back slot; the queue array holds people indices, and qlen grows after
    // the store.
    p.slot = static_cast<int8_t>(s->qlen[lane]);
    s->queue[lane][s->qlen[lane]++] = i;
    double side = s->rng.uni();
    // Half come from the bottom, a quarter from each side.
    if (side < 0.5) { /* from the bottom */
        p.x = LANE_X[lane] + static_cast<float>(s->rng.range(-90, 90));
        p.y = 530.0f;
    } else { /* from the left or the right */
        p.x = side < 0.75 ? -40.0f : DESIGN_W + 40.0f;
        p.y = static_cast<float>(s->rng.range(448, 470));
    }
    // The lane entry is the only waypoint; after it APPROACH heads for slot_pos, which follows any
    // renumbering on the way.
    p.wx[0] = LANE_X[lane] + p.offx;
    p.wy[0] = ENTRY_Y;
    p.nwp = 1;
    p.wpi = 0;
}

/* Somebody who stands for one to five minutes in a gangway between the
 * lanes (outside every queue area), then walks off. */
void spawn_lingerer(synth_scene *s)
{
    Person *pp = new_person(s, nullptr);
    if (!pp)
        return;
    Person &p = *pp;
    // Positions and times come from linger_rng, but new_look still draws from the main rng.
    Rng &r = s->linger_rng;
    p.state = LINGERING;
    // Waypoint 0 is the standing spot in the chosen gap, waypoint 1 the exit below the frame;
    // serve_left holds the standing time, 60 to 300 s.
    int gap = static_cast<int>(r.next() % SYNTH_AREAS);
    p.x = static_cast<float>(r.range(40, DESIGN_W - 40));
    p.y = 530.0f;
    p.wx[0] = EXIT_X[gap] + static_cast<float>(r.range(-8, 8));
    p.wy[0] = static_cast<float>(r.range(230, 420));
    p.wx[1] = static_cast<float>(r.range(40, DESIGN_W - 40));
    p.wy[1] = 545.0f;
    p.nwp = 2;
    p.wpi = 0;
    p.serve_left = static_cast<float>(r.range(60, 300));
}

void start_leaving(synth_scene *s, int idx)
{
    Person &p = s->people[idx];
    // Drops the entry at slot 0, where the serving person stands, and renumbers the rest so
    // slot_pos moves each one forward.
    int lane = p.lane;
    /* leave the queue: everyone behind moves up one slot */
    for (int k = 1; k < s->qlen[lane]; k++) {
        s->queue[lane][k - 1] = s->queue[lane][k];
        s->people[s->queue[lane][k - 1]].slot = static_cast<int8_t>(k - 1);
    }
    s->qlen[lane]--;
    p.state = LEAVING;
    p.standing = false;
    p.slot = -1;
    p.speed = static_cast<float>(s->rng.range(48, 75));
    // Walks to the lane's exit column at LEAVE_Y, then straight down past the bottom edge.
    p.wx[0] = EXIT_X[lane];
    p.wy[0] = LEAVE_Y;
    p.wx[1] = EXIT_X[lane];
    p.wy[1] = 545.0f;
    p.nwp = 2;
    p.wpi = 0;
}

/* Moves p toward (tx, ty) by at most step; true when it got there. */
bool move_toward(Person &p, float tx, float ty, float step)
{
    float dx = tx - p.x, dy = ty - p.y;
    float d = std::sqrt(dx * dx + dy * dy);
    // The d < 1e-4 case avoids dividing by zero; walk_phase grows 0.28 rad per unit walked and
    // drives the bob in person_geometry.
    if (d <= step || d < 1e-4f) {
        p.walk_phase += d * 0.28f;
        p.x = tx;
        p.y = ty;
        return true;
    }
    p.x += dx / d * step;
    p.y += dy / d * step;
    p.walk_phase += step * 0.28f;
    return false;
}

// Slot k lies SLOT_DY * k from SLOT0_Y in the lane column, shifted by the person's own offx.
void slot_pos(const Person &p, float *x, float *y)
{
    *x = LANE_X[p.lane] + p.offx;
    *y = SLOT0_Y + SLOT_DY * static_cast<float>(p.slot);
}

void move_people(synth_scene *s, float dt)
{
    for (int i = 0; i < MAX_PEOPLE; i++) {
        Person &p = s->people[i];
        switch (p.state) {
        case FREE:
            break;
        case APPROACH: {
            // Waypoints first, then the slot; reaching the slot makes the person QUEUED and
            // standing.
            float step = p.speed * dt;
            if (p.wpi < p.nwp) {
                if (move_toward(p, p.wx[p.wpi], p.wy[p.wpi], step))
                    p.wpi++;
                break;
            }
            float tx, ty;
            slot_pos(p, &tx, &ty);
            if (move_toward(p, tx, ty, step)) {
                p.state = QUEUED;
                p.standing = true;
            }
            break;
        }
        case QUEUED: {
            float tx, ty;
            slot_pos(p, &tx, &ty);
            // Moving up is slower (28 units/s) and standing is true only once in place, so service
            // starts only when slot 0 is actually reached.
            p.standing = move_toward(p, tx, ty, 28.0f * dt);
            if (p.standing && p.slot == 0) {
                p.state = SERVING;
                // Service time is drawn when service starts, not when the customer joins.
                p.serve_left = static_cast<float>(serve_time(s, DEMAND[p.lane].serve_mean));
            }
            break;
        }
        case SERVING:
            p.serve_left -= dt;
            if (p.serve_left <= 0)
                start_leaving(s, i);
            break;
        case LINGERING:
            // While standing the countdown runs; when it ends wpi = 1 sends them to the exit, and
            // reaching that frees the slot.
            if (p.standing) {
                p.serve_left -= dt;
                if (p.serve_left <= 0)
                    p.standing = false, p.wpi = 1;
                break;
            }
            if (move_toward(p, p.wx[p.wpi], p.wy[p.wpi], p.speed * dt)) {
                if (p.wpi == 0)
                    p.standing = true;
                else
                    p.state = FREE;
            }
            break;
        case LEAVING:
        case PASSING:
            // Both follow their waypoints and free the slot after the last one.
            if (move_toward(p, p.wx[p.wpi], p.wy[p.wpi], p.speed * dt)) {
                p.wpi++;
                if (p.wpi >= p.nwp)
                    p.state = FREE;
            }
            break;
        }
    }
}

void substep(synth_scene *s, double dt)
{
    double t1 = s->t + dt;
    // With people off or at night the clock still advances, but nobody spawns or moves.
    if (s->opt.people && !s->opt.night) {
        for (int lane = 0; lane < SYNTH_AREAS; lane++) {
            /* arrivals by thinning a Poisson process of the lane's maximum rate */
            while (s->next_arrival[lane] <= t1) {
                double ta = s->next_arrival[lane];
                Rng &r = s->arrival_rng[lane];
                if (r.uni() * lane_rate_max(lane) < lane_rate(s, lane, ta))
                    spawn_joiner(s, lane);
                s->next_arrival[lane] += r.expo() / lane_rate_max(lane);
            }
        }
        while (s->next_pass <= t1) {
            double ta = s->next_pass;
            if (s->pass_rng.uni() * PASS_RATE * 1.6 < pass_rate(s, ta))
                spawn_passer(s);
            s->next_pass += s->pass_rng.expo() / (PASS_RATE * 1.6);
        }
        while (s->next_linger <= t1) {
            spawn_lingerer(s);
            s->next_linger += s->linger_rng.expo() / LINGER_RATE;
        }
        // Everyone moves by the whole substep after the spawns, including those spawned within it.
        move_people(s, static_cast<float>(dt));
    }
    s->t = t1;
}

void advance(synth_scene *s, double dt)
{
    // The negated test also rejects NaN.
    if (!(dt > 0))
        return; /* also NaN */
    int n = static_cast<int>(std::ceil(dt / MAX_SUBSTEP));
    double h = dt / n;
    for (int i = 0; i < n; i++)
        substep(s, h);
}

int snap16(float v)
{
    // Rounds to the nearest multiple of 16, halves away from zero: 23.9 gives 16, 24 gives 32.
    return static_cast<int>(std::lround(v / 16.0f)) * 16;
}

/* [a0, a1) x [b0, b1) on the 16-pixel grid, at least one cell each way and
 * inside the whole cells of the frame (frames are at least 16 x 16). */
void grid_span(int *lo, int *hi, int size)
{
    // Width 100 gives limit 96, so lo ends in [0, 80] and hi in [lo + 16, 96].
    int limit = size / 16 * 16;
    *lo = std::clamp(*lo, 0, limit - 16);
    *hi = std::clamp(*hi, *lo + 16, limit);
}

synth_rect grid_rect(int x0, int x1, int width, int y0, int y1, int height)
{
    grid_span(&x0, &x1, width);
    grid_span(&y0, &y1, height);
    return synth_rect{x0, y0, x1 - x0, y1 - y0};
}

} // namespace

namespace synth
{

double light_gain(const synth_scene *s)
{
    // A zero amplitude or a non-positive or NaN period disables flicker; otherwise the gain is
    // brightness * (1 + A sin), floored at 0.
    if (s->opt.light_amplitude == 0 || !(s->opt.light_period > 0))
        return s->opt.brightness;
    double g = 1.0 + s->opt.light_amplitude * std::sin(TWO_PI * s->t / s->opt.light_period);
    return std::max(g * s->opt.brightness, 0.0);
}

Geometry person_geometry(const synth_scene *s, const Person &p)
{
    float x = p.x, y = p.y;
    // Standing people sway: x follows sin(ph), y follows sin(2 ph) at 0.35 of the amplitude;
    // walkers instead bob up by up to 1.3 units.
    if (p.standing) {
        float ph = static_cast<float>(TWO_PI * s->t / p.sway_period) + p.sway_phase;
        x += p.sway_amp * std::sin(ph);
        y += 0.35f * p.sway_amp * std::sin(2.0f * ph);
    } else if (p.state != FREE) {
        y -= 1.3f * std::fabs(std::sin(p.walk_phase)); /* bob while walking */
    }
    // Perspective uses the unswayed p.y, so size does not jitter with sway or bob.
    float k = persp(p.y);
    Geometry g;
    g.bcx = x * s->sx;
    g.bcy = y * s->sy;
    g.brx = p.brx * k * s->sx;
    g.bry = p.bry * k * s->sy;
    g.hcx = g.bcx + 0.15f * p.sway_amp * s->sx;
    // The head centre sits 0.92 body radii plus 0.8 head radii above the body centre, so the head
    // slightly overlaps the body top.
    g.hcy = (y - p.bry * k * 0.92f - p.hr * k * 0.8f) * s->sy;
    g.hrx = p.hr * k * s->sx;
    g.hry = p.hr * k * s->sy;
    // Rows are clipped to the frame; y0 > y1 means the person is off-screen vertically.
    float top = g.hcy - g.hry, bottom = g.bcy + g.bry;
    g.y0 = std::max(0, static_cast<int>(std::floor(top)));
    g.y1 = std::min(s->h - 1, static_cast<int>(std::ceil(bottom)));
    return g;
}

bool ellipse_span(float cx, float cy, float rx, float ry, int y, int w, int *xa, int *xb)
{
    // Tests pixel centres: a row is covered when |dy| < 1.
    float dy = (static_cast<float>(y) + 0.5f - cy) / ry;
    if (dy <= -1.0f || dy >= 1.0f)
        return false;
    float half = rx * std::sqrt(1.0f - dy * dy);
    // Keeps pixels whose centre x + 0.5 lies within cx +/- half: cx = 10, half = 2 gives pixels 8
    // to 11.
    int a = static_cast<int>(std::ceil(cx - half - 0.5f));
    int b = static_cast<int>(std::floor(cx + half - 0.5f));
    if (a < 0)
        a = 0;
    if (b > w - 1)
        b = w - 1;
    if (a > b)
        return false;
    *xa = a;
    *xb = b;
    return true;
}

int draw_order(const synth_scene *s, int *order)
{
    // Skips free slots and people wholly off-screen, then sorts by design y so people higher in
    // the frame are drawn first and covered by nearer ones; ties go by index.
    int n = 0;
    for (int i = 0; i < MAX_PEOPLE; i++) {
        const Person &p = s->people[i];
        if (p.state == FREE)
            continue;
        Geometry g = person_geometry(s, p);
        if (g.y0 > g.y1)
            continue;
        if (g.bcx + g.brx < 0 || g.bcx - g.brx > static_cast<float>(s->w))
            continue;
        order[n++] = i;
    }
    std::sort(order, order + n, [s](int a, int b) {
        if (s->people[a].y != s->people[b].y)
            return s->people[a].y < s->people[b].y;
        return a < b;
    });
    return n;
}

} // namespace synth

synth_scene *synth_create(int width, int height, const synth_options &options)
{
    // Each side must be 16 to 8192 pixels.
    if (width < 16 || height < 16 || width > 8192 || height > 8192)
        return nullptr;
    synth_scene *s = new (std::nothrow) synth_scene;
    if (!s)
        return nullptr;
    // Allocation in assign or the builders can throw; the partly built scene is deleted and null
    // returned.
    try {
        s->w = width;
        s->h = height;
        s->sx = static_cast<float>(width) / DESIGN_W;
        s->sy = static_cast<float>(height) / DESIGN_H;
        s->opt = options;
        // The negated comparisons also replace NaN.
        if (!(s->opt.noise_sigma >= 0))
            s->opt.noise_sigma = 0;
        if (!(s->opt.brightness >= 0 && s->opt.brightness <= 4))
            s->opt.brightness = 1.0;
        if (s->opt.night)
            s->opt.people = false;
        uint64_t seed = options.seed;
        // Each stream gets its own XOR constant, so spawning one event type does not shift
        // another's draws.
        s->rng = Rng(seed ^ 0x1111);
        for (int lane = 0; lane < SYNTH_AREAS; lane++) {
            s->arrival_rng[lane] = Rng(seed ^ (0x2222ull + static_cast<uint64_t>(lane) * 0x100));
            s->next_arrival[lane] = s->arrival_rng[lane].expo() / lane_rate_max(lane);
            s->demand_phase[lane][0] = static_cast<float>(s->arrival_rng[lane].range(0, TWO_PI));
            s->demand_phase[lane][1] = static_cast<float>(s->arrival_rng[lane].range(0, TWO_PI));
        }
        s->pass_rng = Rng(seed ^ 0x3333);
        s->next_pass = s->pass_rng.expo() / (PASS_RATE * 1.6);
        s->linger_rng = Rng(seed ^ 0x4444);
        s->next_linger = s->linger_rng.expo() / LINGER_RATE;
        // Each area is the lane column +/- AREA_HALF_W down to AREA_Y1, snapped and clamped to
        // whole 16-pixel cells.
        for (int a = 0; a < SYNTH_AREAS; a++) {
            s->areas[a] =
                grid_rect(snap16((LANE_X[a] - AREA_HALF_W) * s->sx), snap16((LANE_X[a] + AREA_HALF_W) * s->sx), width,
                          snap16(AREA_Y0 * s->sy), snap16(AREA_Y1 * s->sy), height);
        }
        s->truth.assign(static_cast<size_t>(width) * height, 0);
        build_background(s);
        build_noise(s);
    } catch (...) {
        delete s;
        return nullptr;
    }
    // Warm-up is capped at seven days of scene time; non-positive or NaN warm-up does nothing.
    advance(s, options.warmup > 0 ? std::min(options.warmup, 7.0 * 86400.0) : 0.0);
    return s;
}

bool synth_apply_kind(const char *name, synth_options *options)
{
    // A null name is treated as empty and matches no kind; unknown names return false and leave
    // options untouched.
    const std::string_view kind = name ? name : "";
    if (kind == "night")
        options->night = true;
    else if (kind == "nopeople")
        options->people = false;
    else if (kind == "dim")
        options->brightness = 0.5;
    else if (kind == "noisy")
        options->noise_sigma = 5.0;
    else if (kind == "fastlight")
        options->light_amplitude = 0.3, options->light_period = 20.0;
    else
        return false;
    return true;
}

void synth_free(synth_scene *scene)
{
    delete scene;
}

void synth_step(synth_scene *scene, double dt_seconds)
{
    advance(scene, dt_seconds);
    // steps feeds the renderer's noise offset, so noise changes on every call, even with dt 0; the
    // truth mask is rebuilt on next request.
    scene->steps++;
    scene->truth_valid = false;
}

int synth_queue_count(const synth_scene *scene, int area)
{
    if (area < 0 || area >= SYNTH_AREAS)
        return -1;
    const synth_rect &r = scene->areas[area];
    int n = 0;
    // Counts only QUEUED or SERVING people whose body centre lies in the area; those still
    // approaching are in the queue array but not counted.
    for (int k = 0; k < scene->qlen[area]; k++) {
        const Person &p = scene->people[scene->queue[area][k]];
        if (p.state != QUEUED && p.state != SERVING)
            continue;
        Geometry g = person_geometry(scene, p);
        if (g.bcx >= static_cast<float>(r.x) && g.bcx < static_cast<float>(r.x + r.w) &&
            g.bcy >= static_cast<float>(r.y) && g.bcy < static_cast<float>(r.y + r.h))
            n++;
    }
    return n;
}

synth_rect synth_area_rect(const synth_scene *scene, int area)
{
    if (area < 0 || area >= SYNTH_AREAS)
        return synth_rect{0, 0, 0, 0};
    return scene->areas[area];
}

double synth_time(const synth_scene *scene)
{
    return scene->t;
}
double synth_light_gain(const synth_scene *scene)
{
    return light_gain(scene);
}
int synth_width(const synth_scene *scene)
{
    return scene->w;
}
int synth_height(const synth_scene *scene)
{
    return scene->h;
}

int synth_people_visible(const synth_scene *scene)
{
    // Same filter as drawing: people with some part inside the frame.
    int order[MAX_PEOPLE];
    return draw_order(scene, order);
}
