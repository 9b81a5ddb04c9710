/* snapshot: keeps the camera's snapshot picture that its web server serves.
 *
 *   snapshot FILE            writes one JPEG picture to FILE
 *   snapshot --loop FILE     refreshes FILE twice a second until killed
 *
 * Pictures come from the capture library's JPEG stream (320 x 240): the
 * frame the service captured last, the one it analyses (capture_share.h).
 * The web interface's live picture refreshes every 2 s; twice a second here
 * keeps it at most half a second behind its numbers. While the camera is in
 * anonymous mode (ROOT/etc/privacy-mode exists, set by the package's
 * privacy.sh) no picture is kept: FILE is removed. Each picture is written
 * beside FILE and renamed over it, so the web server never serves half a
 * picture. Exit status 0, or 1 when no picture could be taken (single shot). */
#include "platform/lib/camroot.h"
#include "platform/lib/capture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

static bool write_picture(capture_media_stream *s, const std::string &file)
{
    capture_frame *f = capture_get_frame(s);
    if (!f)
        return false;
    std::string tmp = file + ".part";
    FILE *out = fopen(tmp.c_str(), "wb");
    bool ok = out && fwrite(capture_frame_data(f), 1, capture_frame_size(f), out) == capture_frame_size(f);
    if (out)
        ok = fclose(out) == 0 && ok;
    capture_frame_free(f);
    ok = ok && rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

int main(int argc, char **argv)
{
    bool loop = argc == 3 && strcmp(argv[1], "--loop") == 0;
    if (!(argc == 2 && argv[1][0] != '-') && !loop) {
        fprintf(stderr, "usage: snapshot [--loop] FILE\n");
        return 2;
    }
    std::string file = argv[argc - 1];
    std::string flag = cam_path("/etc/privacy-mode");
    capture_media_stream *s = capture_open_stream("image/jpeg", "fps=1&resolution=320x240");
    if (!s)
        return 1;
    int rc = 0;
    do {
        if (access(flag.c_str(), F_OK) == 0)
            unlink(file.c_str());
        else if (!write_picture(s, file))
            rc = 1;
        if (loop)
            usleep(500000);
    } while (loop);
    capture_close_stream(s);
    return rc;
}
