/* capture_jpeg: the emulated camera's JPEG picture stream (capture.h). Each
 * picture is the frame the camera captured last (capture_share.h: the frame
 * the service analyses), scaled to the stream's size, its luma encoded as a
 * grey JPEG with libjpeg-turbo. While no process captures (the service is
 * stopped) the stream captures by itself, from the same source; it lets go
 * of that capture as soon as published frames come again. */
#include "platform/lib/capture.h"

#include "platform/lib/capture_share.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <turbojpeg.h>
#include <vector>

struct capture_media_stream {
    capture_stream *native = nullptr; /* own capture, only while nobody publishes */
    capture_share_reader *reader = nullptr;
    capture_share_frame shared;
    int width = 0, height = 0;
    tjhandle encoder = nullptr;
};

namespace
{

/* A published frame older than this means nobody captures any more (a
 * service restart takes a second or two: the last frame stands in). */
constexpr double MAX_AGE_S = 5.0;

/* Box-filter scaling of a grey picture: each output pixel is the mean of
 * the source pixels it covers (at least one). */
void scale_grey(const unsigned char *src, int sw, int sh, unsigned char *dst, int dw, int dh)
{
    for (int y = 0; y < dh; y++) {
        int y0 = (int)((long)y * sh / dh), y1 = std::max(y0 + 1, (int)((long)(y + 1) * sh / dh));
        for (int x = 0; x < dw; x++) {
            int x0 = (int)((long)x * sw / dw), x1 = std::max(x0 + 1, (int)((long)(x + 1) * sw / dw));
            unsigned sum = 0;
            for (int v = y0; v < y1; v++)
                for (int u = x0; u < x1; u++)
                    sum += src[(size_t)v * sw + u];
            unsigned n = (unsigned)((y1 - y0) * (x1 - x0));
            dst[(size_t)y * dw + x] = (unsigned char)((sum + n / 2) / n);
        }
    }
}

} // namespace

struct capture_frame {
    unsigned char *data = nullptr; /* from tjAlloc */
    unsigned long size = 0;
};

/* "resolution=WxH" (or "resoultion=WxH") from the options; false on a bad value. */
static bool parse_resolution(const std::string &options, int *w, int *h)
{
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t amp = options.find('&', pos);
        std::string item = options.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        pos = amp == std::string::npos ? options.size() + 1 : amp + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        if (eq == std::string::npos || (key != "resolution" && key != "resoultion"))
            continue;
        int a = 0, b = 0;
        char tail = 0;
        if (sscanf(item.c_str() + eq + 1, "%dx%d%c", &a, &b, &tail) != 2 || a < 16 || b < 16 || a > 4096 || b > 4096)
            return false;
        *w = a & ~1;
        *h = b;
    }
    return true;
}

capture_media_stream *capture_open_stream(const char *media_type, const char *options)
{
    if (!media_type || strcmp(media_type, "image/jpeg") != 0) {
        fprintf(stderr, "capture: media type \"%s\" is not offered\n", media_type ? media_type : "");
        return nullptr;
    }
    int w = 320, h = 240;
    if (!parse_resolution(options ? options : "", &w, &h)) {
        fprintf(stderr, "capture: bad stream options \"%s\"\n", options);
        return nullptr;
    }
    capture_media_stream *s = new (std::nothrow) capture_media_stream;
    if (!s)
        return nullptr;
    s->width = w;
    s->height = h;
    s->encoder = tjInitCompress();
    /* While nobody captures, a source that cannot start is refused at open. */
    bool published = s->encoder && capture_share_read(&s->reader, MAX_AGE_S, &s->shared);
    if (s->encoder && !published)
        s->native = capture_open_private(w, h);
    if (!s->encoder || (!published && !s->native)) {
        capture_close_stream(s);
        return nullptr;
    }
    return s;
}

capture_frame *capture_get_frame(capture_media_stream *stream)
{
    if (!stream)
        return nullptr;
    size_t n = (size_t)stream->width * (size_t)stream->height;
    std::vector<unsigned char> grey(n);
    if (capture_share_read(&stream->reader, MAX_AGE_S, &stream->shared)) {
        if (stream->native) {
            capture_close_native(stream->native); /* someone captures again */
            stream->native = nullptr;
        }
        const capture_share_frame &sf = stream->shared;
        scale_grey(sf.luma.data(), sf.width, sf.height, grey.data(), stream->width, stream->height);
    } else {
        if (!stream->native && !(stream->native = capture_open_private(stream->width, stream->height)))
            return nullptr;
        const unsigned char *yuv = capture_get_image_native(stream->native);
        if (!yuv)
            return nullptr;
        for (size_t k = 0; k < n; k++)
            grey[k] = yuv[2 * k + 1];
    }
    capture_frame *f = new (std::nothrow) capture_frame;
    if (!f)
        return nullptr;
    if (tjCompress2(stream->encoder, grey.data(), stream->width, 0, stream->height, TJPF_GRAY, &f->data, &f->size,
                    TJSAMP_GRAY, 85, 0) != 0) {
        fprintf(stderr, "capture: jpeg: %s\n", tjGetErrorStr2(stream->encoder));
        capture_frame_free(f);
        return nullptr;
    }
    return f;
}

void *capture_frame_data(const capture_frame *frame)
{
    return frame ? frame->data : nullptr;
}

unsigned long capture_frame_size(const capture_frame *frame)
{
    return frame ? frame->size : 0;
}

void capture_frame_free(capture_frame *frame)
{
    if (!frame)
        return;
    tjFree(frame->data);
    delete frame;
}

int capture_close_stream(capture_media_stream *stream)
{
    if (!stream)
        return -1;
    if (stream->native)
        capture_close_native(stream->native);
    capture_share_forget(stream->reader);
    if (stream->encoder)
        tjDestroy(stream->encoder);
    delete stream;
    return 0;
}
