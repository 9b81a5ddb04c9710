/* synth_look: how the synthetic scene's people look and behave while they
 * stand. Real queues hold children and large adults, plain dark coats as
 * well as prints and stripes, people lit from above with a shadow at their
 * feet, and people who stand nearly motionless for minutes at the counter or
 * beside the lanes. A background model tuned on uniform, always-swaying
 * figures would fail on them, so the scene draws all of these. */
#include "platform/capture/synth_internal.h"

namespace synth
{

namespace
{

/* Body scale: mostly adults, some children, some large adults. */
float body_scale(Rng &r, bool *child)
{
    double c = r.uni();
    *child = c < 0.08;
    if (*child)
        return static_cast<float>(r.range(0.6, 0.76));
    if (c < 0.90)
        return static_cast<float>(r.range(0.85, 1.15));
    return static_cast<float>(r.range(1.15, 1.32));
}

uint8_t cloth_luma(Rng &r)
{
    double c = r.uni();
    if (c < 0.45)
        return static_cast<uint8_t>(r.range(28, 85)); /* dark: black, navy, grey */
    if (c < 0.75)
        return static_cast<uint8_t>(r.range(160, 235)); /* light */
    return static_cast<uint8_t>(r.range(95, 150));      /* close to the floor */
}

} // namespace

void new_look(synth_scene *s, Person &p)
{
    Rng &r = s->rng;
    bool child;
    float size = body_scale(r, &child);
    p.brx = 15.0f * size * static_cast<float>(r.range(0.82, 1.2));
    p.bry = 20.5f * size;
    p.hr = 7.8f * size * static_cast<float>(r.range(0.92, 1.08)) * (child ? 1.15f : 1.0f);
    p.shirt = cloth_luma(r);
    p.trousers = static_cast<uint8_t>(r.uni() < 0.7 ? r.range(30, 90) : r.range(120, 200));
    p.hair = static_cast<uint8_t>(r.uni() < 0.75 ? r.range(25, 70) : r.range(140, 200));

    double kind = r.uni();
    p.clothing = kind < 0.45 ? PLAIN : kind < 0.7 ? FABRIC : PATTERNED;
    p.pattern = static_cast<uint8_t>(1 + r.next() % 3);
    p.period = static_cast<uint8_t>(3 + (r.next() % 6));
    int amp = static_cast<int>(p.clothing == FABRIC ? r.range(10, 24) : r.range(12, 40));
    p.stripe_amp = static_cast<int8_t>(p.shirt > 150 ? -amp : amp);
    p.tex_amp = static_cast<uint8_t>(p.clothing == PLAIN ? r.range(1, 3) : r.range(3, 8));
    p.fold_amp = static_cast<uint8_t>(r.range(4, 12));
    p.fold_period = static_cast<uint8_t>(r.range(6, 14));
    p.side_shade = static_cast<int8_t>(r.range(-16, 16));
    p.shadow = static_cast<uint8_t>(r.range(8, 26));
    p.tex_seed = static_cast<uint32_t>(r.next());

    /* About a third stand nearly still: a background model learns them. */
    p.sway_amp = static_cast<float>(r.uni() < 0.3 ? r.range(0.08, 0.3) : r.range(0.6, 1.8));
    p.sway_period = static_cast<float>(r.range(2.5, 5.0));
    p.sway_phase = static_cast<float>(r.range(0, TWO_PI));
    p.walk_phase = static_cast<float>(r.range(0, TWO_PI));
    p.speed = static_cast<float>(r.range(45, 72));
    p.offx = static_cast<float>(r.range(-5, 5));
    p.standing = false;
}

/* One customer in ten takes minutes (a full trolley, a return, a question):
 * 2.25 + Exp(1) times the mean; the others 0.3 + 0.45 Exp(1). The mixture's
 * mean is the lane's mean, so the lanes' demand keeps its meaning. */
double serve_time(synth_scene *s, double mean)
{
    Rng &r = s->rng;
    if (r.uni() < 0.1)
        return mean * (2.25 + r.expo());
    return mean * (0.3 + 0.45 * r.expo());
}

} // namespace synth
