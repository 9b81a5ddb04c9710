/* Compressed sources: the synthetic scene encoded as MPEG-4 with a keyframe
 * every 25 s and played back through the loop's chain. At every keyframe the
 * still texture of the whole frame jumps; without the jump guard an empty
 * region then reads people. Skipped where GStreamer has no MPEG-4 codec. */
#include "quality_support.h"

#include "analysis/bgpatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string table_path(void)
{
    fs::path built = std::string(VIRU_BUILD_DIR) + "/pbay-grynbus.tab";
    return fs::relative(built).string();
}

/* One encoded clip in a folder of its own, removed afterwards. */
struct encoded {
    fs::path dir, file;
    std::vector<clip_truth> truth;
    std::string error;
    encoded(const char *name, const clip_options &o)
    {
        dir = fs::temp_directory_path() / ("viru-clip-" + std::to_string(getpid()) + "-" + name);
        fs::create_directories(dir);
        file = dir / "clip.avi";
        if (clip_encode(file.c_str(), o, &truth, &error) != 0)
            truth.clear();
    }
    ~encoded()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

struct run_case {
    const char *name;
    clip_options clip;
    int empty_regions[3]; /* regions nobody enters in this clip, -1 ends */
};

TEST(CompressedSource, KeyframesDoNotReadAsPeople)
{
    if (!clip_codec_present())
        GTEST_SKIP() << "this machine's GStreamer has no MPEG-4 encoder and decoder";
    const run_case cases[] = {
        /* An empty shop: all three queue areas stay at 0. */
        {"no people", {31, false, 1200, 125, 1000000}, {0, 1, 2}},
        /* A busy shop: the strip nobody walks on stays at 0, and the queue
         * areas still follow their queues. */
        {"queue", {32, true, 1200, 125, 1000000}, {QUALITY_IDLE, -1, -1}},
    };
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.name);
        encoded clip(c.clip.people ? "queue" : "empty", c.clip);
        ASSERT_FALSE(clip.truth.empty()) << clip.error;
        const quality_clip source = {clip.file.c_str(), &clip.truth};
        quality_sequence seq = {c.name, c.clip.seed, 0.03, 300, false, c.clip.people, false, 150, 1050};
        seq.clip = &source;
        /* Both runs draw the same numbers in the model. */
        quality_result guarded, bare;
        bgPatch_rng_set(0);
        ASSERT_EQ(quality_run(table_path().c_str(), seq, &guarded), 0);
        seq.guard = false;
        bgPatch_rng_set(0);
        ASSERT_EQ(quality_run(table_path().c_str(), seq, &bare), 0);
        EXPECT_EQ(guarded.idle_person_cells, 0u) << "somebody walked on the idle strip";
        /* Every keyframe after the first one (at 25, 50, ..., 225 s) is a jump. */
        EXPECT_GE(guarded.jumps, 9u);
        int bare_with = 0, minutes = 0;
        for (int region : c.empty_regions) {
            if (region < 0)
                break;
            EXPECT_EQ(quality_minutes_with_people(guarded.frame_heat, region, QUALITY_PACKAGE_LIMITS, &minutes), 0)
                << "region " << region;
            bare_with += quality_minutes_with_people(bare.frame_heat, region, QUALITY_PACKAGE_LIMITS, &minutes);
        }
        EXPECT_EQ(minutes, 3);
        /* The clip shows the fault the guard is there for. */
        EXPECT_GT(bare_with, 0);
        if (!c.clip.people)
            continue;
        EXPECT_GT(quality_correlation(guarded.samples), 0.5);
        EXPECT_GT(guarded.recall, bare.recall * 0.9);
        /* A reader that drops every sixth frame (the keyframes at 25 and 175 s
         * among them) sees the jump in the next one: the strip stays at 0. */
        const quality_clip dropping = {clip.file.c_str(), &clip.truth, 6};
        seq.clip = &dropping;
        seq.guard = true;
        seq.frames = 750;
        quality_result dropped;
        bgPatch_rng_set(0);
        ASSERT_EQ(quality_run(table_path().c_str(), seq, &dropped), 0);
        EXPECT_EQ(quality_minutes_with_people(dropped.frame_heat, QUALITY_IDLE, QUALITY_PACKAGE_LIMITS, &minutes), 0);
        EXPECT_EQ(minutes, 2);
    }
}

} // namespace
