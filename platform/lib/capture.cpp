/* capture: the emulated camera's native video capture library (capture.h).
 *
 * The source is chosen at open by VIRU_CAPTURE:
 *   "" / unset / "synthetic"   the synthetic queue scene, seed 1
 *   "synthetic:OPTS"           OPTS: comma-separated items, each a decimal
 *                              seed, a scene kind (night, nopeople, dim,
 *                              noisy, fastlight) or one of light=AMP,
 *                              period=SECONDS, brightness=LEVEL,
 *                              noise=SIGMA, warmup=SECONDS
 *                              (e.g. "synthetic:7" or "synthetic:3,light=0.5")
 *   "file:PATH"                a video file, looped at its end; it plays
 *                              like a live camera: where it stands follows
 *                              the camera's clock (gst_source.h)
 *   "gst:PIPELINE"             a GStreamer source description
 *
 * The synthetic scene starts between 300 and 2100 simulated seconds in,
 * chosen by the wall clock (so the demo does not open on empty queues, and a
 * restarted service does not replay the same minutes), unless warmup= says
 * otherwise; it then advances by the wall-clock time elapsed between frames,
 * at most 1 s per frame.
 *
 * Every frame a native stream captures is published for the camera's
 * picture streams (capture_share.h): the snapshot shows what was analysed. */
#include "platform/lib/capture.h"

#include "platform/capture/gst_source.h"
#include "platform/capture/synthetic.h"
#include "platform/lib/capture_share.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

struct capture_stream {
    int width = 0, height = 0;
    std::string source; /* the VIRU_CAPTURE value, for messages */
    synth_scene *scene = nullptr;
    gst_source *gst = nullptr;
    capture_share *share = nullptr;   /* frames go into the shared slots */
    std::vector<unsigned char> frame; /* or here, when not published */
    bool have_last = false;
    timespec last = {};
    bool failing = false; /* the last fetch failed (its reason is printed once) */
};

namespace
{

constexpr int MAX_SIDE = 8192;
constexpr double DEFAULT_WARMUP = 300.0;

void say(const std::string &source, const std::string &why)
{
    std::fprintf(stderr, "capture: VIRU_CAPTURE=\"%s\": %s\n", source.c_str(), why.c_str());
}

bool parse_number(const std::string &text, double *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno || *end || !(v == v))
        return false;
    *out = v;
    return true;
}

bool parse_seed(const std::string &text, uint64_t *out)
{
    if (text.empty() || text.size() > 20)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

/* Options of "synthetic:OPTS"; false with *why set on a bad item. */
bool parse_synthetic(const std::string &opts, synth_options *o, std::string *why)
{
    size_t pos = 0;
    while (pos <= opts.size()) {
        size_t comma = opts.find(',', pos);
        std::string item = opts.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? opts.size() + 1 : comma + 1;
        std::string key = item, value;
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            key = item.substr(0, eq);
            value = item.substr(eq + 1);
        }
        double v = 0;
        if (!item.empty() && item[0] >= '0' && item[0] <= '9' && eq == std::string::npos) {
            if (!parse_seed(item, &o->seed)) {
                *why = "bad seed \"" + item + "\" (expected a decimal number)";
                return false;
            }
        } else if (eq == std::string::npos && synth_apply_kind(item.c_str(), o)) {
            /* night, nopeople, dim, noisy, fastlight */
        } else if (key == "brightness" && parse_number(value, &v) && v >= 0 && v <= 4) {
            o->brightness = v;
        } else if (key == "light" && parse_number(value, &v) && v >= 0 && v <= 1) {
            o->light_amplitude = v;
        } else if (key == "period" && parse_number(value, &v) && v > 0) {
            o->light_period = v;
        } else if (key == "noise" && parse_number(value, &v) && v >= 0 && v <= 50) {
            o->noise_sigma = v;
        } else if (key == "warmup" && parse_number(value, &v) && v >= 0 && v <= 86400) {
            o->warmup = v;
        } else {
            *why = "bad synthetic option \"" + item +
                   "\" (expected a decimal seed, night, nopeople, dim, noisy, fastlight, light=0..1, period=S, "
                   "brightness=0..4, noise=SIGMA or warmup=S)";
            return false;
        }
    }
    return true;
}

double seconds_between(const timespec &a, const timespec &b)
{
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

} // namespace

const char *capture_source_name(void)
{
    const char *env = std::getenv("VIRU_CAPTURE");
    return env && *env ? env : "synthetic";
}

static capture_stream *open_native(int width, int height, bool publish)
{
    const char *env = std::getenv("VIRU_CAPTURE");
    std::string source = env ? env : "";
    if (width <= 0 || height <= 0 || width > MAX_SIDE || height > MAX_SIDE) {
        say(source, "bad frame size " + std::to_string(width) + "x" + std::to_string(height));
        return nullptr;
    }
    capture_stream *s = new (std::nothrow) capture_stream;
    if (!s) {
        say(source, "out of memory");
        return nullptr;
    }
    s->width = width;
    s->height = height;
    s->source = source;
    std::string why;

    if (source.empty() || source == "synthetic" || source.rfind("synthetic:", 0) == 0) {
        synth_options o;
        o.warmup = -1; /* not given */
        if (source.size() > 10 && !parse_synthetic(source.substr(10), &o, &why)) {
            /* why is set */
        } else if (source == "synthetic:") {
            why = "\"synthetic:\" needs a seed or options";
        } else {
            if (o.warmup < 0)
                o.warmup = DEFAULT_WARMUP + (double)(time(nullptr) % 1800);
            s->scene = synth_create(width, height, o);
            if (!s->scene)
                why = "cannot create the synthetic scene";
        }
    } else if (source.rfind("file:", 0) == 0) {
        std::string path = source.substr(5);
        if (path.empty())
            why = "\"file:\" needs a path";
        else if (access(path.c_str(), R_OK) != 0)
            why = "cannot read \"" + path + "\": " + std::strerror(errno);
        else if (!(s->gst = gst_source_open_file(path.c_str(), width, height, &why)))
            why = "cannot play \"" + path + "\": " + why;
    } else if (source.rfind("gst:", 0) == 0) {
        std::string pipeline = source.substr(4);
        if (pipeline.find_first_not_of(" \t") == std::string::npos)
            why = "\"gst:\" needs a GStreamer source description";
        else if (!(s->gst = gst_source_open_pipeline(pipeline.c_str(), width, height, &why)))
            why = "GStreamer source failed to start: " + why;
    } else {
        why = "unknown source (expected synthetic, synthetic:SEED, file:PATH or gst:PIPELINE)";
    }

    if (!s->scene && !s->gst) {
        say(source, why.empty() ? "cannot open the source" : why);
        delete s;
        return nullptr;
    }
    if (publish)
        s->share = capture_share_publish(width, height);
    if (!s->share)
        s->frame.assign(static_cast<size_t>(width) * height * 2, 0);
    return s;
}

capture_stream *capture_open_native(int width, int height)
{
    return open_native(width, height, true);
}

capture_stream *capture_open_private(int width, int height)
{
    return open_native(width, height, false);
}

int capture_start_native(capture_stream *stream)
{
    if (!stream)
        return -1;
    stream->have_last = false; /* the synthetic clock starts with the next frame */
    return 0;
}

/* Where the next frame goes: the shared slot (readers wait while it is
 * written, so it is taken only once a frame is there) or the stream's own. */
static unsigned char *frame_buffer(capture_stream *stream)
{
    return stream->share ? capture_share_begin(stream->share) : stream->frame.data();
}

const unsigned char *capture_get_image_native(capture_stream *stream)
{
    if (!stream)
        return nullptr;
    if (stream->scene) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double dt = stream->have_last ? seconds_between(stream->last, now) : 0.0;
        if (dt < 0)
            dt = 0;
        if (dt > 1.0)
            dt = 1.0;
        stream->last = now;
        stream->have_last = true;
        synth_step(stream->scene, dt);
        unsigned char *dst = frame_buffer(stream);
        synth_render_uyvy(stream->scene, dst, stream->width * 2);
        if (stream->share)
            capture_share_commit(stream->share, -1);
        return dst;
    }
    std::string why;
    auto buffer = [](void *ctx) -> uint8_t * { return frame_buffer(static_cast<capture_stream *>(ctx)); };
    if (!gst_source_pull(stream->gst, buffer, stream, &why)) {
        /* the slot is not committed: the picture streams keep the last frame */
        if (!stream->failing)
            say(stream->source, "no frame: " + why);
        stream->failing = true;
        return nullptr;
    }
    stream->failing = false;
    unsigned char *dst = frame_buffer(stream); /* the one the frame went into */
    if (stream->share)
        capture_share_commit(stream->share, gst_source_position_us(stream->gst));
    return dst;
}

int capture_close_native(capture_stream *stream)
{
    if (!stream)
        return -1;
    capture_share_close(stream->share);
    synth_free(stream->scene);
    gst_source_close(stream->gst);
    delete stream;
    return 0;
}
