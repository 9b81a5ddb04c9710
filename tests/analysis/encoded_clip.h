/* encoded_clip: the synthetic queue scene as a compressed video file, with
 * its ground truth, for the tests and benchmarks of compressed sources.
 *
 * The scene is rendered at the analysis rate (5 frames a second, 640 x 480
 * grey), encoded by GStreamer's MPEG-4 part 2 encoder with a fixed keyframe
 * interval and bit rate into an AVI file, and played back as the camera's
 * file source decodes a file (filesrc ! decodebin ! videoconvert), but
 * frame by frame as fast as the reader takes them rather than in real time,
 * so a run is deterministic and takes seconds. The truth of every frame
 * (person pixels per 8 x 8 block and the people queuing in each area) is
 * kept beside the file. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct clip_options {
    uint64_t seed = 1;
    bool people = true;
    int frames = 1500;      /* at 5 frames a second */
    int keyframe_every = 125; /* frames: 25 s */
    int bitrate = 1000000;  /* bits a second */
};

struct clip_truth {
    std::vector<uint8_t> cover; /* person pixels per 8 x 8 block, 80 x 60 */
    int count[3];               /* people queuing in each area */
};

/* Whether this machine's GStreamer can encode and decode the clips. */
bool clip_codec_present(void);

/* Encodes the clip into the file at path (a host path); truth gets one entry
 * per frame. 0, or -1 with one line in *error. */
int clip_encode(const char *path, const clip_options &options, std::vector<clip_truth> *truth, std::string *error);

/* Plays a clip back: the file's frames in order, 640 x 480 grey. */
struct clip_player;
clip_player *clip_open(const char *path, std::string *error);
/* The next frame into luma (640 x 480 bytes, no padding): 1, 0 at the end
 * of the file, -1 on an error (with one line in *error). */
int clip_next(clip_player *player, uint8_t *luma, std::string *error);
void clip_close(clip_player *player);
