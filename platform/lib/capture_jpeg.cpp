/* capture_jpeg: the emulated camera's JPEG picture stream (capture.h). Each
 * picture is a frame of the native stream (same source as the analysis
 * frames), its luma encoded as a grey JPEG with libjpeg-turbo. */
#include "platform/lib/capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <turbojpeg.h>
#include <vector>

struct capture_media_stream {
    capture_stream *native = nullptr;
    int width = 0, height = 0;
    tjhandle encoder = nullptr;
};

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
    s->native = capture_open_native(w, h);
    s->encoder = tjInitCompress();
    if (!s->native || !s->encoder) {
        capture_close_stream(s);
        return nullptr;
    }
    return s;
}

capture_frame *capture_get_frame(capture_media_stream *stream)
{
    if (!stream)
        return nullptr;
    const unsigned char *yuv = capture_get_image_native(stream->native);
    if (!yuv)
        return nullptr;
    size_t n = (size_t)stream->width * (size_t)stream->height;
    std::vector<unsigned char> grey(n);
    for (size_t k = 0; k < n; k++)
        grey[k] = yuv[2 * k + 1];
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
    if (stream->encoder)
        tjDestroy(stream->encoder);
    delete stream;
    return 0;
}
