/* gst_source: GStreamer file and pipeline sources (see gst_source.h). */
#include "platform/capture/gst_source.h"

#include "platform/lib/camclock.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

struct gst_source {
    GstElement *pipeline = nullptr;
    GstAppSink *sink = nullptr;
    GstBus *bus = nullptr;
    bool is_file = false;
    int width = 0, height = 0;
    int64_t position_us = -1; /* of the last frame pulled, in the file */
    bool failed = false; /* an error stopped the pipeline; restart before pulling */
    std::chrono::steady_clock::time_point failed_at;
};

namespace
{

constexpr GstClockTime START_TIMEOUT = 15 * GST_SECOND;
constexpr GstClockTime PULL_SLICE = 100 * GST_MSECOND;
constexpr auto PULL_TIMEOUT = std::chrono::seconds(5);
constexpr auto RESTART_INTERVAL = std::chrono::seconds(2);

bool init_gst(std::string *error)
{
    static std::once_flag once;
    static bool ok = false;
    static std::string init_error;
    std::call_once(once, [] {
        GError *err = nullptr;
        ok = gst_init_check(nullptr, nullptr, &err);
        if (ok)
            gst_pb_utils_init(); /* names of missing plug-ins */
        if (!ok)
            init_error = err ? err->message : "unknown error";
        if (err)
            g_error_free(err);
    });
    if (!ok)
        *error = "GStreamer cannot be initialised: " + init_error;
    return ok;
}

/* One line of text: newlines and tabs become spaces. */
std::string one_line(const char *text)
{
    std::string s = text ? text : "";
    for (char &c : s)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return s;
}

/* Adds the name of a missing plug-in the message reports to the list. */
void note_missing(GstMessage *msg, std::string *missing)
{
    if (!gst_is_missing_plugin_message(msg))
        return;
    gchar *what = gst_missing_plugin_message_get_description(msg);
    std::string name = one_line(what);
    if (!name.empty() && missing->find(name) == std::string::npos)
        *missing += (missing->empty() ? "" : ", ") + name;
    g_free(what);
}

/* The first error (or, for want of one, end of stream) on the bus, waiting
 * up to wait for it. A decoder or source element that is not installed is
 * named: GStreamer's own error only says "missing a plug-in", and names it
 * in a message of its own. */
std::string bus_error(GstBus *bus, GstClockTime wait = 0)
{
    const auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_ELEMENT);
    std::string missing, text;
    while (GstMessage *msg = gst_bus_timed_pop_filtered(bus, text.empty() ? wait : 0, types)) {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ELEMENT) {
            note_missing(msg, &missing);
        } else if (text.empty() && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError *err = nullptr;
            gchar *debug = nullptr;
            gst_message_parse_error(msg, &err, &debug);
            text = one_line(err ? err->message : "error");
            if (GST_MESSAGE_SRC(msg)) {
                gchar *name = gst_object_get_name(GST_MESSAGE_SRC(msg));
                text += std::string(" (element ") + (name ? name : "?") + ")";
                g_free(name);
            }
            if (err)
                g_error_free(err);
            g_free(debug);
        } else if (text.empty()) {
            text = "end of stream before the first frame";
        }
        gst_message_unref(msg);
    }
    if (!missing.empty())
        return "this machine's GStreamer has no " + missing +
               " (./vistrel setup installs the decoders the project supports)";
    return text;
}

void destroy(gst_source *src)
{
    if (src->pipeline) {
        gst_element_set_state(src->pipeline, GST_STATE_NULL);
        gst_object_unref(src->pipeline);
    }
    if (src->sink)
        gst_object_unref(src->sink);
    if (src->bus)
        gst_object_unref(src->bus);
    delete src;
}

/* Sets the pipeline playing and waits until it runs (or is live). */
bool start(gst_source *src, std::string *error)
{
    GstStateChangeReturn r = gst_element_set_state(src->pipeline, GST_STATE_PLAYING);
    if (r != GST_STATE_CHANGE_FAILURE)
        r = gst_element_get_state(src->pipeline, nullptr, nullptr, START_TIMEOUT);
    if (r == GST_STATE_CHANGE_FAILURE) {
        std::string why = bus_error(src->bus, GST_SECOND); /* some elements post it a little later */
        *error = why.empty() ? "the pipeline failed to start" : why;
        gst_element_set_state(src->pipeline, GST_STATE_NULL);
        return false;
    }
    if (r == GST_STATE_CHANGE_ASYNC) {
        *error = "the pipeline did not start within 15 s";
        gst_element_set_state(src->pipeline, GST_STATE_NULL);
        return false;
    }
    /* started, but an element may already have failed (or a file be empty) */
    std::string why = bus_error(src->bus);
    if (!why.empty()) {
        *error = why;
        gst_element_set_state(src->pipeline, GST_STATE_NULL);
        return false;
    }
    return true;
}

gst_source *open_launch(const std::string &launch, const char *location, bool is_file, int width, int height,
                        std::string *error)
{
    if (width <= 0 || height <= 0) {
        *error = "bad frame size";
        return nullptr;
    }
    if (!init_gst(error))
        return nullptr;
    gst_source *src = new (std::nothrow) gst_source;
    if (!src) {
        *error = "out of memory";
        return nullptr;
    }
    src->is_file = is_file;
    src->width = width;
    src->height = height;

    GError *err = nullptr;
    src->pipeline = gst_parse_launch_full(launch.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err);
    if (!src->pipeline || err) {
        *error = std::string("bad pipeline: ") + one_line(err ? err->message : "cannot be parsed");
        if (err)
            g_error_free(err);
        destroy(src);
        return nullptr;
    }
    if (location) {
        /* the path is set as a property, never parsed: any character is fine */
        GstElement *filesrc = gst_bin_get_by_name(GST_BIN(src->pipeline), "viru_src");
        g_object_set(filesrc, "location", location, nullptr);
        gst_object_unref(filesrc);
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(src->pipeline), "viru_sink");
    if (!sink || !GST_IS_APP_SINK(sink)) {
        if (sink)
            gst_object_unref(sink);
        *error = "bad pipeline: no appsink at its end";
        destroy(src);
        return nullptr;
    }
    src->sink = GST_APP_SINK(sink);
    g_object_set(sink, "sync", TRUE, "max-buffers", 1u, "drop", TRUE, "emit-signals", FALSE, nullptr);
    src->bus = gst_element_get_bus(src->pipeline);
    if (!start(src, error)) {
        destroy(src);
        return nullptr;
    }
    return src;
}

std::string tail(int width, int height)
{
    return " ! videoconvert ! videoscale ! video/x-raw,format=UYVY,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + " ! appsink name=viru_sink";
}

/* Copies a sample into dst, row by row (the sample's rows may be padded). */
bool copy_sample(gst_source *src, GstSample *sample, uint8_t *dst)
{
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstCaps *caps = gst_sample_get_caps(sample);
    GstVideoInfo info;
    if (!buffer || !caps || !gst_video_info_from_caps(&info, caps))
        return false;
    GstVideoFrame vf;
    if (!gst_video_frame_map(&vf, &info, buffer, GST_MAP_READ))
        return false;
    const uint8_t *data = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0));
    int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0);
    int rows = std::min(src->height, static_cast<int>(GST_VIDEO_FRAME_HEIGHT(&vf)));
    size_t row_bytes = static_cast<size_t>(std::min(src->width, static_cast<int>(GST_VIDEO_FRAME_WIDTH(&vf)))) * 2;
    for (int y = 0; y < rows; y++)
        std::memcpy(dst + static_cast<size_t>(y) * src->width * 2, data + static_cast<size_t>(y) * stride, row_bytes);
    gst_video_frame_unmap(&vf);
    if (src->is_file && GST_BUFFER_PTS_IS_VALID(buffer))
        src->position_us = static_cast<int64_t>(GST_BUFFER_PTS(buffer) / 1000);
    return true;
}

/* Where a live camera would be in the file now: the camera's clock modulo
 * the file's length. false when the length is unknown. */
bool clock_position(gst_source *src, gint64 *position)
{
    gint64 length = 0;
    if (!gst_element_query_duration(src->pipeline, GST_FORMAT_TIME, &length) || length <= 0)
        return false;
    timeval now;
    cam_clock_now(&now);
    gint64 t = static_cast<gint64>(now.tv_sec) * GST_SECOND + static_cast<gint64>(now.tv_usec) * GST_USECOND;
    *position = ((t % length) + length) % length;
    return true;
}

/* To the camera clock's moment in the file: an exact flushing seek (decoded
 * from the keyframe before it), waited for so the next frame is that one.
 * The file plays on from there in real time, so the time the seek took is a
 * lag that stays: a seek slower than a quarter of a second (a long way from
 * the keyframe, a busy machine) is made again to the moment it is now. */
bool seek_to_clock(gst_source *src)
{
    using clock = std::chrono::steady_clock;
    for (int attempt = 0; attempt < 3; attempt++) {
        gint64 position = 0;
        if (!clock_position(src, &position))
            return false;
        auto began = clock::now();
        if (!gst_element_seek_simple(src->pipeline, GST_FORMAT_TIME,
                                     static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                     position))
            return false;
        gst_element_get_state(src->pipeline, nullptr, nullptr, START_TIMEOUT);
        if (clock::now() - began < std::chrono::milliseconds(250))
            break;
    }
    return true;
}

/* At the end of the file: to the camera clock's moment (its start, give or
 * take the drift of a loop), else to the start, else a restart of the
 * pipeline where the stream cannot seek. */
bool rewind_file(gst_source *src, std::string *error)
{
    if (seek_to_clock(src))
        return true;
    if (gst_element_seek_simple(src->pipeline, GST_FORMAT_TIME,
                                static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0))
        return true;
    gst_element_set_state(src->pipeline, GST_STATE_READY);
    return start(src, error);
}

} // namespace

gst_source *gst_source_open_file(const char *path, int width, int height, std::string *error)
{
    std::string launch = "filesrc name=viru_src ! decodebin" + tail(width, height);
    gst_source *src = open_launch(launch, path, true, width, height, error);
    if (src)
        seek_to_clock(src); /* a file that cannot seek plays from its start */
    return src;
}

gst_source *gst_source_open_pipeline(const char *description, int width, int height, std::string *error)
{
    std::string launch = std::string(description) + tail(width, height);
    return open_launch(launch, nullptr, false, width, height, error);
}

bool gst_source_pull(gst_source *src, uint8_t *(*dst_for)(void *), void *ctx, std::string *error)
{
    using clock = std::chrono::steady_clock;
    if (src->failed) {
        /* try to bring a failed source back, at most every 2 s */
        if (clock::now() - src->failed_at < RESTART_INTERVAL) {
            *error = "source failed; restarting it shortly";
            return false;
        }
        gst_element_set_state(src->pipeline, GST_STATE_NULL);
        gst_bus_set_flushing(src->bus, TRUE); /* drop the old messages */
        gst_bus_set_flushing(src->bus, FALSE);
        if (!start(src, error)) {
            src->failed_at = clock::now();
            return false;
        }
        src->failed = false;
        if (src->is_file)
            seek_to_clock(src);
    }
    auto deadline = clock::now() + PULL_TIMEOUT;
    while (clock::now() < deadline) {
        while (GstMessage *msg =
                   gst_bus_pop_filtered(src->bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
            bool eos = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
            std::string text = "end of stream";
            if (!eos) {
                GError *err = nullptr;
                gchar *debug = nullptr;
                gst_message_parse_error(msg, &err, &debug);
                text = one_line(err ? err->message : "pipeline error");
                if (err)
                    g_error_free(err);
                g_free(debug);
            }
            gst_message_unref(msg);
            if (eos && src->is_file) {
                if (!rewind_file(src, error)) {
                    src->failed = true;
                    src->failed_at = clock::now();
                    return false;
                }
                continue;
            }
            *error = text;
            src->failed = true;
            src->failed_at = clock::now();
            return false;
        }
        GstSample *sample = gst_app_sink_try_pull_sample(src->sink, PULL_SLICE);
        if (!sample) {
            if (gst_app_sink_is_eos(src->sink))
                g_usleep(5000); /* the EOS message is on its way */
            continue;
        }
        bool ok = copy_sample(src, sample, dst_for(ctx));
        gst_sample_unref(sample);
        if (ok)
            return true;
    }
    *error = "no frame for 5 s";
    return false;
}

int64_t gst_source_position_us(const gst_source *source)
{
    return source ? source->position_us : -1;
}

void gst_source_close(gst_source *source)
{
    if (source)
        destroy(source);
}
