/* The emulated camera's capture library (platform/lib/capture.h): source
 * selection by VIRU_CAPTURE, the frame layout, and the GStreamer sources. */
#include "platform/lib/capture.h"

#include "platform/capture/synthetic.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

/* Sets VIRU_CAPTURE for one test and puts the old value back. */
class CaptureEnv
{
  public:
    // Remembers whether the variable existed, so the destructor can unset it rather than leave it
    // set to an empty string; a null value unsets it for the test.
    explicit CaptureEnv(const char *value)
    {
        const char *old = std::getenv("VIRU_CAPTURE");
        had_ = old != nullptr;
        if (old)
            old_ = old;
        if (value)
            setenv("VIRU_CAPTURE", value, 1);
        else
            unsetenv("VIRU_CAPTURE");
    }
    // Runs when the test scope ends, even after a failed ASSERT, so one test's source never leaks
    // into the next.
    ~CaptureEnv()
    {
        if (had_)
            setenv("VIRU_CAPTURE", old_.c_str(), 1);
        else
            unsetenv("VIRU_CAPTURE");
    }

  private:
    bool had_ = false;
    std::string old_;
};

/* Opens with the given VIRU_CAPTURE; returns the stream and what went to
 * stderr. */
capture_stream *open_with(const char *value, int w, int h, std::string *err = nullptr)
{
    // The variable is restored when this function returns, so only capture_open_native sees it;
    // later start and get_image calls run with the old environment.
    CaptureEnv env(value);
    // Everything the open writes to stderr is captured, so tests can check it is empty or exactly
    // one line.
    testing::internal::CaptureStderr();
    capture_stream *s = capture_open_native(w, h);
    std::string text = testing::internal::GetCapturedStderr();
    if (err)
        *err = text;
    return s;
}

// Means are over all pixels; chroma_not_128 counts chroma bytes off the neutral 128, so 0 means a
// grey picture.
struct Stats {
    double luma_mean = 0, chroma_mean = 0;
    int chroma_not_128 = 0;
};

// Reads a UYVY frame as two bytes per pixel, even bytes chroma (U or V) and odd bytes luma. For
// 640x480, n is 307200 pixels and the loop reads 614400 bytes, so a short buffer shows up as a
// read past its end.
Stats stats(const unsigned char *f, int w, int h)
{
    Stats s;
    double ly = 0, lc = 0;
    size_t n = static_cast<size_t>(w) * h;
    for (size_t i = 0; i < n; i++) {
        lc += f[2 * i];
        ly += f[2 * i + 1];
        s.chroma_not_128 += f[2 * i] != 128;
    }
    s.luma_mean = ly / static_cast<double>(n);
    s.chroma_mean = lc / static_cast<double>(n);
    return s;
}

bool have_gst_launch()
{
    // std::system returns 0 only when the shell ran the command and it exited with status 0.
    return std::system("gst-launch-1.0 --version >/dev/null 2>&1") == 0;
}

// Checks the refusal format: prefix "capture: " (rfind at position 0 is a prefix test), one
// trailing newline and no other, and the given phrase somewhere in it.
void expect_one_line_starting(const std::string &text, const std::string &needle)
{
    EXPECT_EQ(text.rfind("capture: ", 0), 0u) << text;
    // Asserted before text.back(), which must not be called on an empty string.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only: " << text;
    EXPECT_NE(text.find(needle), std::string::npos) << text;
}

// Unset, empty and "synthetic" must all pick the synthetic source silently; every chroma byte at
// 128 and a mid luma mean say it is a grey scene.
TEST(Capture, DefaultIsTheSyntheticSceneInUyvy)
{
    for (const char *value : {static_cast<const char *>(nullptr), "", "synthetic"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        std::string err;
        capture_stream *s = open_with(value, 640, 480, &err);
        ASSERT_NE(s, nullptr) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(capture_start_native(s), 0);
        const unsigned char *f = capture_get_image_native(s);
        ASSERT_NE(f, nullptr);
        Stats st = stats(f, 640, 480);
        EXPECT_EQ(st.chroma_not_128, 0);
        EXPECT_GT(st.luma_mean, 80);
        EXPECT_LT(st.luma_mean, 170);
        const unsigned char *g = capture_get_image_native(s);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(stats(g, 640, 480).chroma_not_128, 0);
        EXPECT_EQ(capture_close_native(s), 0);
    }
}

/* The first frame is the scene at its start (here 300 s in), so it can be
 * reproduced with the synth API. */
TEST(Capture, SyntheticSeedGivesTheDocumentedScene)
{
    // Seed 5 with warmup 300 must give, as its first frame, exactly the scene the synth API
    // renders at that point.
    capture_stream *s = open_with("synthetic:5,warmup=300", 640, 480);
    ASSERT_NE(s, nullptr);
    capture_start_native(s);
    const unsigned char *f = capture_get_image_native(s);
    ASSERT_NE(f, nullptr);

    synth_options o;
    o.seed = 5;
    o.warmup = 300;
    // The reference scene is stepped by zero seconds so it stays at its start; the row stride 1280
    // is 640 pixels times 2 bytes.
    synth_scene *ref = synth_create(640, 480, o);
    synth_step(ref, 0);
    std::vector<unsigned char> want(640 * 480 * 2);
    synth_render_uyvy(ref, want.data(), 1280);
    EXPECT_EQ(0, std::memcmp(f, want.data(), want.size()));
    synth_free(ref);

    /* another seed, another frame */
    capture_stream *t = open_with("synthetic:6,warmup=300", 640, 480);
    ASSERT_NE(t, nullptr);
    capture_start_native(t);
    const unsigned char *g = capture_get_image_native(t);
    ASSERT_NE(g, nullptr);
    // Only the seed changes, so a different frame shows the seed is used.
    EXPECT_NE(0, std::memcmp(g, want.data(), want.size()));
    capture_close_native(s);
    capture_close_native(t);
}

TEST(Capture, SyntheticOptions)
{
    // The night option must give a dark frame, luma mean between 10 and 20.
    capture_stream *s = open_with("synthetic:3,night", 640, 360);
    ASSERT_NE(s, nullptr);
    capture_start_native(s);
    const unsigned char *f = capture_get_image_native(s);
    ASSERT_NE(f, nullptr);
    Stats st = stats(f, 640, 360);
    EXPECT_GE(st.luma_mean, 10);
    EXPECT_LE(st.luma_mean, 20);
    capture_close_native(s);

    // Several options at once, and a square 640x640 frame, must still open and give a frame.
    s = open_with("synthetic:nopeople,light=0.5,period=60,noise=1,warmup=0", 640, 640);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(capture_get_image_native(s), nullptr);
    capture_close_native(s);

    /* the scene kinds: a dim shop has half the light of the lit one */
    double means[2];
    // Same seed and no people, so the light level is the only difference between the two scenes;
    // no start call is made before taking the frame.
    const char *const lit_and_dim[2] = {"synthetic:5,nopeople,warmup=0", "synthetic:5,nopeople,dim,warmup=0"};
    for (int k = 0; k < 2; k++) {
        s = open_with(lit_and_dim[k], 640, 480);
        ASSERT_NE(s, nullptr);
        f = capture_get_image_native(s);
        ASSERT_NE(f, nullptr);
        means[k] = stats(f, 640, 480).luma_mean;
        capture_close_native(s);
    }
    // The dim mean over the lit mean must be 0.5 within 0.03.
    EXPECT_NEAR(means[1] / means[0], 0.5, 0.03);
    // Word options combined with numeric ones must open; close is called even when open failed,
    // which on null returns -1.
    for (const char *value : {"synthetic:noisy,fastlight,brightness=0.7", "synthetic:2,dim,noisy"}) {
        s = open_with(value, 640, 480);
        EXPECT_NE(s, nullptr) << value;
        capture_close_native(s);
    }
}

TEST(Capture, SuccessiveSyntheticFramesDiffer)
{
    capture_stream *s = open_with("synthetic", 640, 480);
    ASSERT_NE(s, nullptr);
    capture_start_native(s);
    const unsigned char *f1 = capture_get_image_native(s);
    ASSERT_NE(f1, nullptr);
    std::vector<unsigned char> a(f1, f1 + 640 * 480 * 2);
    // 60 ms between grabs gives the scene time to change.
    usleep(60000);
    const unsigned char *f2 = capture_get_image_native(s);
    EXPECT_NE(0, std::memcmp(a.data(), f2, a.size()));
    capture_close_native(s);
}

TEST(Capture, BadValuesAreRefusedWithOneLine)
{
    struct Case {
        const char *value, *needle;
    };
    // Each value must be refused with a null stream and one stderr line naming the problem: the
    // source name is case sensitive, an empty or partly numeric seed is refused, a seed too large
    // to hold is a bad seed, and light=2, brightness=5 and a valued dim are bad options.
    const Case cases[] = {
        {"camera", "unknown source"},
        {"Synthetic", "unknown source"},
        {"synthetic:", "needs a seed"},
        {"synthetic:12abc", "bad seed"},
        {"synthetic:7,sunny", "bad synthetic option"},
        {"synthetic:light=2", "bad synthetic option"},
        {"synthetic:dim=1", "bad synthetic option"},
        {"synthetic:brightness=5", "bad synthetic option"},
        {"synthetic:99999999999999999999999", "bad seed"},
        {"file:", "needs a path"},
        {"file:/nonexistent/clip.avi", "cannot read"},
        {"gst:", "needs a GStreamer source"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string err;
        EXPECT_EQ(open_with(c.value, 640, 480, &err), nullptr);
        expect_one_line_starting(err, c.needle);
    }
    std::string err;
    // A zero width is refused before any source is used.
    EXPECT_EQ(open_with("synthetic", 0, 480, &err), nullptr);
    expect_one_line_starting(err, "bad frame size");
    // Every call taking a stream must refuse null without crashing.
    EXPECT_EQ(capture_close_native(nullptr), -1);
    EXPECT_EQ(capture_start_native(nullptr), -1);
    EXPECT_EQ(capture_get_image_native(nullptr), nullptr);
}

TEST(CaptureGst, VideoTestSrcGivesFramesOfTheRequestedSize)
{
    for (auto [w, h] : {std::pair{640, 480}, std::pair{320, 240}}) {
        // Tags the trace with the size as one number, e.g. 640480 for 640x480.
        SCOPED_TRACE(w * 1000 + h);
        std::string err;
        capture_stream *s = open_with("gst:videotestsrc pattern=white", w, h, &err);
        ASSERT_NE(s, nullptr) << err;
        EXPECT_EQ(capture_start_native(s), 0);
        for (int i = 0; i < 3; i++) {
            const unsigned char *f = capture_get_image_native(s);
            ASSERT_NE(f, nullptr);
            Stats st = stats(f, w, h); /* white in limited-range video: Y 235, U V 128 */
            EXPECT_NEAR(st.luma_mean, 235, 2);
            EXPECT_NEAR(st.chroma_mean, 128, 2);
        }
        EXPECT_EQ(capture_close_native(s), 0);
    }
    /* any pattern: the frame is whole (read every byte) */
    capture_stream *s = open_with("gst:videotestsrc", 640, 360);
    ASSERT_NE(s, nullptr);
    const unsigned char *f = capture_get_image_native(s);
    ASSERT_NE(f, nullptr);
    Stats st = stats(f, 640, 360);
    EXPECT_GT(st.chroma_not_128, 0); /* colour bars */
    capture_close_native(s);
}

TEST(CaptureGst, BrokenPipelinesAreRefused)
{
    std::string err;
    // An unknown element, a malformed pipeline and a missing file behind decodebin all fail only
    // when started, and all give the same one-line refusal.
    EXPECT_EQ(open_with("gst:no_such_element_xyz", 640, 480, &err), nullptr);
    expect_one_line_starting(err, "GStreamer source failed to start");
    EXPECT_EQ(open_with("gst:videotestsrc ! ! bogus", 640, 480, &err), nullptr);
    expect_one_line_starting(err, "GStreamer source failed to start");
    EXPECT_EQ(open_with("gst:filesrc location=/nonexistent/x.avi ! decodebin", 640, 480, &err), nullptr);
    expect_one_line_starting(err, "GStreamer source failed to start");
}

// Tests here need gst-launch-1.0 to make clips, so SetUp skips them without it and gives each test
// its own temporary directory.
class CaptureFile : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!have_gst_launch())
            GTEST_SKIP() << "gst-launch-1.0 is not installed";
        char tmpl[] = "/tmp/viru-capture-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then holds the new directory's
        // name.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // dir_ stays empty when SetUp skipped before creating it, so there is nothing to remove.
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    /* A 10-frame clip of one pattern (320x240 MJPEG in AVI at 30 fps), renamed
     * to a name that needs quoting in a pipeline description. */
    std::string make_clip(const char *pattern)
    {
        // The clip is written under a plain name because the shell command puts the path unquoted
        // after location=.
        std::string plain = dir_ + "/clip.avi";
        std::string cmd =
            std::string("gst-launch-1.0 -q videotestsrc num-buffers=10 pattern=") + pattern +
            " ! video/x-raw,width=320,height=240,framerate=30/1 ! jpegenc ! avimux ! filesink location=" + plain +
            " >/dev/null 2>&1";
        // An empty path tells the caller the clip could not be made.
        if (std::system(cmd.c_str()) != 0)
            return "";
        // The rename gives a name with spaces, double quotes, an apostrophe and a "!", so a file
        // source that pastes the path into a pipeline without quoting it fails here.
        std::string odd = dir_ + "/my clip \"one\" ! it's.avi";
        fs::rename(plain, odd);
        return odd;
    }
    std::string dir_;
};

TEST_F(CaptureFile, PlaysAndLoopsAVideoFile)
{
    // A white 320x240 clip is asked for at 640x480, so the source must scale it; the tolerances
    // are wider than for videotestsrc to allow for JPEG error.
    std::string clip = make_clip("white");
    ASSERT_FALSE(clip.empty()) << "gst-launch-1.0 could not write the clip";
    std::string value = "file:" + clip, err;
    capture_stream *s = open_with(value.c_str(), 640, 480, &err);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_EQ(capture_start_native(s), 0);
    /* 10 frames at 30 fps last 0.33 s: 30 frames are past the end, twice over */
    for (int i = 0; i < 30; i++) {
        const unsigned char *f = capture_get_image_native(s);
        ASSERT_NE(f, nullptr) << "frame " << i;
        Stats st = stats(f, 640, 480);
        EXPECT_NEAR(st.luma_mean, 235, 6) << "frame " << i;
        EXPECT_NEAR(st.chroma_mean, 128, 4) << "frame " << i;
    }
    EXPECT_EQ(capture_close_native(s), 0);
}

TEST_F(CaptureFile, OtherSizes)
{
    // Black in limited-range video is luma 16; heights 360 and 640 ask for shapes other than the
    // clip's 4:3.
    std::string clip = make_clip("black");
    ASSERT_FALSE(clip.empty());
    std::string value = "file:" + clip;
    for (int h : {360, 640}) {
        capture_stream *s = open_with(value.c_str(), 640, h);
        ASSERT_NE(s, nullptr);
        const unsigned char *f = capture_get_image_native(s);
        ASSERT_NE(f, nullptr);
        EXPECT_NEAR(stats(f, 640, h).luma_mean, 16, 4);
        capture_close_native(s);
    }
}

TEST_F(CaptureFile, NotAVideoIsRefused)
{
    // A text file with a video extension must be refused as unplayable, not read as a video.
    std::string path = dir_ + "/notes.avi";
    FILE *fp = std::fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fputs("this is not a video\n", fp);
    std::fclose(fp);
    std::string value = "file:" + path, err;
    EXPECT_EQ(open_with(value.c_str(), 640, 480, &err), nullptr);
    expect_one_line_starting(err, "cannot play");
}

/* A file whose decoder is not installed is refused with one line that names
 * the missing decoder. The machine's JPEG decoders are hidden for the test
 * (rank none: decodebin does not pick them) and restored afterwards. */
TEST_F(CaptureFile, AMissingDecoderIsNamed)
{
    std::string clip = make_clip("white");
    ASSERT_FALSE(clip.empty());
    // GStreamer must be initialised before its registry of element factories can be read.
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    // GST_RANK_NONE as the minimum rank lists every decoder; the filter keeps those whose sink
    // pads accept image/jpeg, not only exact matches.
    GList *decoders = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_NONE);
    GstCaps *jpeg = gst_caps_from_string("image/jpeg");
    GList *hidden = gst_element_factory_list_filter(decoders, jpeg, GST_PAD_SINK, FALSE);
    std::vector<std::pair<GstPluginFeature *, guint>> ranks;
    for (GList *l = hidden; l; l = l->next) {
        GstPluginFeature *f = GST_PLUGIN_FEATURE(l->data);
        // Each decoder's rank is saved first so it can be put back.
        ranks.push_back({f, gst_plugin_feature_get_rank(f)});
        gst_plugin_feature_set_rank(f, GST_RANK_NONE);
    }
    std::string value = "file:" + clip, err;
    capture_stream *s = open_with(value.c_str(), 640, 480, &err);
    // Ranks are restored right after the open, before any check, so later tests in this process
    // find the decoders again.
    for (auto [f, rank] : ranks)
        gst_plugin_feature_set_rank(f, rank);
    gst_plugin_feature_list_free(hidden);
    gst_plugin_feature_list_free(decoders);
    gst_caps_unref(jpeg);
    EXPECT_EQ(s, nullptr);
    // Called whatever the open returned; on null it only returns -1.
    capture_close_native(s);
    expect_one_line_starting(err, "cannot play");
    EXPECT_NE(err.find("GStreamer has no JPEG"), std::string::npos) << err;
    EXPECT_NE(err.find("./vistrel setup installs the decoders"), std::string::npos) << err;
}

} // namespace
