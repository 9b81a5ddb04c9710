/* encoded_clip: the synthetic scene encoded and played back (see
 * encoded_clip.h). */
#include "encoded_clip.h"

#include "analysis/tablegen/tabscene.h"
#include "platform/capture/synthetic.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstring>

namespace {

// Every clip is 640 x 480 grey at 5 frames a second, so one frame lasts 200 ms and an 8 x 8 block
// grid is 80 x 60.
const int CW = 640, CH = 480, FPS = 5;

// Every public entry calls this first; on failure it writes one line into *error and frees the
// GError.
bool init(std::string *error)
{
    GError *err = nullptr;
    if (gst_init_check(nullptr, nullptr, &err))
        return true;
    *error = std::string("GStreamer cannot be initialised: ") + (err ? err->message : "?");
    if (err)
        g_error_free(err);
    return false;
}

bool have(const char *factory)
{
    // Only whether the factory exists matters, so the reference it returns is dropped at once; the
    // later comparison looks at the pointer only.
    GstElementFactory *f = gst_element_factory_find(factory);
    if (f)
        gst_object_unref(f);
    return f != nullptr;
}

/* The first error on the bus, or "" at the end of the stream; waits up to
 * `wait`. */
std::string wait_end(GstElement *pipeline, GstClockTime wait)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *msg =
        gst_bus_timed_pop_filtered(bus, wait, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    // Three outcomes: end of stream gives "", an error gives its message, and nothing within
    // `wait` gives "no end of stream". With a wait of 0 this reads only what is already on the
    // bus.
    std::string text = msg ? "" : "no end of stream";
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError *err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        text = err ? err->message : "pipeline error";
        if (err)
            g_error_free(err);
    }
    if (msg)
        gst_message_unref(msg);
    gst_object_unref(bus);
    return text;
}

GstElement *launch(const std::string &description, std::string *error)
{
    GError *err = nullptr;
    // Fatal-errors mode plus the check of both p and err make any parse problem a failure, and a
    // pipeline returned alongside an error is released.
    GstElement *p = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err);
    if (!p || err) {
        *error = std::string("bad pipeline: ") + (err ? err->message : "?");
        if (err)
            g_error_free(err);
        if (p)
            gst_object_unref(p);
        return nullptr;
    }
    return p;
}

} // namespace

bool clip_codec_present(void)
{
    std::string ignored;
    // The init error text is thrown away; any one missing encoder, decoder, muxer or demuxer
    // answers false.
    return init(&ignored) && have("avenc_mpeg4") && have("avdec_mpeg4") && have("avimux") && have("avidemux");
}

int clip_encode(const char *path, const clip_options &o, std::vector<clip_truth> *truth, std::string *error)
{
    if (!init(error))
        return -1;
    /* One thread and no B-frames: the same input gives the same file. */
    std::string description = "appsrc name=src format=time block=true max-bytes=" + std::to_string(4 * CW * CH) +
                              " caps=video/x-raw,format=GRAY8,width=" + std::to_string(CW) +
                              ",height=" + std::to_string(CH) + ",framerate=" + std::to_string(FPS) +
                              "/1 ! videoconvert ! video/x-raw,format=I420 ! avenc_mpeg4 threads=1 max-bframes=0"
                              " gop-size=" + std::to_string(o.keyframe_every) +
                              " bitrate=" + std::to_string(o.bitrate) + " ! avimux ! filesink name=out";
    // appsrc blocks once 4 frames are queued (4 x 640 x 480 = 1228800 bytes) instead of growing.
    // keyframe_every 125 at 5 fps gives one keyframe every 25 s.
    GstElement *p = launch(description, error);
    if (!p)
        return -1;
    GstElement *out = gst_bin_get_by_name(GST_BIN(p), "out");
    g_object_set(out, "location", path, nullptr); /* a property: never parsed */
    gst_object_unref(out);
    // This reference is held until the end and released after the pipeline stops.
    GstAppSrc *src = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(p), "src"));
    gst_element_set_state(p, GST_STATE_PLAYING);

    synth_options so;
    so.seed = o.seed;
    so.people = o.people;
    synth_scene *scene = synth_create(CW, CH, so);
    truth->clear();
    // If the scene cannot be made the loop is skipped, but end of stream is still sent below so
    // the pipeline is shut down the same way.
    int rc = scene ? 0 : -1;
    for (int f = 0; rc == 0 && f < o.frames; f++) {
        // The scene is stepped before rendering, so frame 0 already shows the scene 0.2 s on.
        synth_step(scene, 1.0 / FPS);
        GstBuffer *buffer = gst_buffer_new_allocate(nullptr, (gsize)CW * CH, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        synth_render(scene, map.data, CW);
        gst_buffer_unmap(buffer, &map);
        // The product is computed in GstClockTime, so it does not overflow int: frame 7 gets 1.4
        // s.
        GST_BUFFER_PTS(buffer) = (GstClockTime)f * GST_SECOND / FPS;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / FPS;
        clip_truth t;
        // One byte per 8 x 8 block: 80 x 60 = 4800 entries.
        t.cover.resize((size_t)(CW / 8) * (CH / 8));
        tabscene_block_cover(synth_truth_mask(scene), CW, CH, t.cover.data());
        for (int a = 0; a < 3; a++)
            t.count[a] = synth_queue_count(scene, a);
        truth->push_back(std::move(t));
        // The truth entry is already stored when a push is refused. push_buffer takes the buffer,
        // so it is not released here.
        if (gst_app_src_push_buffer(src, buffer) != GST_FLOW_OK) {
            *error = "the encoder refused a frame";
            rc = -1;
        }
    }
    synth_free(scene);
    // End of stream is sent even after a failure, so the muxer can finish and wait_end can return.
    gst_app_src_end_of_stream(src);
    std::string end = wait_end(p, 120 * GST_SECOND);
    // The rc check keeps the first error rather than the bus message.
    if (rc == 0 && !end.empty()) {
        *error = end;
        rc = -1;
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(p);
    return rc;
}

// Owns the pipeline and one reference to its appsink; clip_close releases both.
struct clip_player {
    GstElement *pipeline;
    GstAppSink *sink;
};

clip_player *clip_open(const char *path, std::string *error)
{
    if (!init(error))
        return nullptr;
    /* The file source's decoding, without its real-time pacing: the sink
     * holds a few frames and waits for the reader, dropping none. */
    GstElement *p = launch("filesrc name=in ! decodebin ! videoconvert ! video/x-raw,format=GRAY8,width=" +
                               std::to_string(CW) + ",height=" + std::to_string(CH) +
                               " ! appsink name=sink sync=false max-buffers=4 drop=false",
                           error);
    if (!p)
        return nullptr;
    GstElement *in = gst_bin_get_by_name(GST_BIN(p), "in");
    g_object_set(in, "location", path, nullptr);
    gst_object_unref(in);
    clip_player *c = new clip_player{p, GST_APP_SINK(gst_bin_get_by_name(GST_BIN(p), "sink"))};
    // A failed start usually posts its reason on the bus, which is read without waiting.
    if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "the player does not start: " + wait_end(p, 0);
        clip_close(c);
        return nullptr;
    }
    return c;
}

int clip_next(clip_player *c, uint8_t *luma, std::string *error)
{
    // Blocks until a frame arrives or the stream ends or stops; null covers both cases, so EOS is
    // checked to tell them apart.
    GstSample *sample = gst_app_sink_pull_sample(c->sink);
    if (!sample) {
        if (gst_app_sink_is_eos(c->sink))
            return 0;
        *error = "no frame: " + wait_end(c->pipeline, 0);
        return -1;
    }
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    int rc = 1;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        *error = "a frame cannot be read";
        rc = -1;
    } else {
        // A GRAY8 row 640 wide needs no padding, so the first 640 x 480 bytes are the whole frame.
        // A shorter buffer is an error rather than a partial copy.
        if (map.size >= (gsize)CW * CH) {
            memcpy(luma, map.data, (size_t)CW * CH);
        } else {
            *error = "a frame is too small";
            rc = -1;
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return rc;
}

void clip_close(clip_player *c)
{
    if (!c)
        return;
    // The pipeline is stopped before its references are dropped.
    gst_element_set_state(c->pipeline, GST_STATE_NULL);
    gst_object_unref(c->sink);
    gst_object_unref(c->pipeline);
    delete c;
}
