/* Heat-map pages: the picture (live maps, intervals of stored maps, mask,
 * opacities, scaling) read back with libpng; the ".hmp" export layout; the
 * text export; the list of stored maps; the picture file never written
 * through a planted link. */
#include "analysis/heatmap.h"
#include "export/export_support.h"
#include "storage/hmp_pages.h"
#include "support/png_read.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class HmpPagesTest : public ExportStoreTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ExportStoreTest::SetUp());
        ASSERT_EQ(export_init(), 0);
        hmpdata_live_init(c_.get());
        /* 0 stands for the built-in opacities, 90 for heat and 40 for the background. */
        ASSERT_NE(vx_param_set("Interface.HeatOpacity", "0"), PARAM_FAILED);
        ASSERT_NE(vx_param_set("Interface.BackgroundOpacity", "0"), PARAM_FAILED);
        configure_store(c_.get());
    }
    void TearDown() override
    {
        export_close();
        ExportStoreTest::TearDown();
    }
    /* Fills an 8 x 8 block of cells at (bx, by) of live map k with v, count 1. */
    void live_block(int k, int bx, int by, uint32_t v)
    {
        heatmap *m = hmpdata_live_map(c_.get(), k);
        m->count = 1;
        for (int y = by; y < by + 8; y++)
            for (int x = bx; x < bx + 8; x++)
                heatmap_cells(m)[y * 80 + x] = v;
    }
    png_picture picture(const std::string &query)
    {
        std::string body = call(hmp_heatmap_png_page, query);
        png_picture pic = png_decode(body);
        EXPECT_TRUE(pic.ok) << body.substr(0, 80);
        return pic;
    }
    /* The pixel that shows the middle of the block at cell (bx, by). */
    static std::vector<int> at_block(const png_picture &p, int bx, int by)
    {
        const unsigned char *px = &p.pixels[((size_t)(2 * (by + 4)) * p.width + 2 * (bx + 4)) * 4];
        return {px[0], px[1], px[2], px[3]};
    }
    static std::vector<int> level(int l, int alpha)
    {
        return {heatmap_palette[l][0], heatmap_palette[l][1], heatmap_palette[l][2], alpha};
    }
    /* Stores a 5-minute map of uniform value v with that weight. */
    void store_slot(time_t t, unsigned char v, uint32_t weight)
    {
        std::vector<unsigned char> cells(4800, v);
        ASSERT_EQ(map_history_store(&c_->history, (uint32_t)t, weight, cells.data()), 0);
    }
};

TEST_F(HmpPagesTest, LivePictureChoosesMapScalingAndOpacity)
{
    /* Value 100 per frame is level 6 as it is, level 15 stretched. */
    live_block(0, 8, 8, 100);
    live_block(1, 24, 8, 100);
    live_block(2, 40, 8, 100);
    struct Case {
        const char *query;
        int hot_block_x;
        int level;
    } cases[] = {
        {"", 8, 6}, {"&interval=1m", 8, 6}, {"&interval=5m", 24, 6}, {"&interval=30m&stretch=1", 40, 15},
        {"&interval=30mx", 8, 6}, {"&stretch=1", 8, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        png_picture p = picture(c.query);
        ASSERT_EQ(p.width, 160u); /* 640 x 480 frame: 80 x 60 cells doubled */
        ASSERT_EQ(p.height, 120u);
        for (int bx : {8, 24, 40})
            EXPECT_EQ(at_block(p, bx, 8), bx == c.hot_block_x ? level(c.level, 90) : level(0, 40)) << bx;
        EXPECT_EQ(at_block(p, 60, 40), level(0, 40));
    }

    /* Opacities keep their low 8 bits; 0 stands for the defaults 90 and 40. */
    struct Opacity {
        const char *heat, *background;
        int want_heat, want_background;
    } opacities[] = {{"256", "0", 90, 40}, {"200", "300", 200, 44}, {"0", "12", 90, 12}, {"x", "-1", 90, 255}};
    for (const Opacity &o : opacities) {
        SCOPED_TRACE(o.heat);
        ASSERT_NE(vx_param_set("Interface.HeatOpacity", o.heat), PARAM_FAILED);
        ASSERT_NE(vx_param_set("Interface.BackgroundOpacity", o.background), PARAM_FAILED);
        configure_store(c_.get());
        png_picture p = picture("");
        EXPECT_EQ(at_block(p, 8, 8), level(6, o.want_heat));
        EXPECT_EQ(at_block(p, 60, 40), level(0, o.want_background));
    }

    /* Cells left out by the mask are drawn cold. */
    ASSERT_NE(vx_param_set("Interface.BackgroundOpacity", "0"), PARAM_FAILED);
    configure_store(c_.get());
    for (int y = 8; y < 16; y++)
        for (int x = 8; x < 16; x++)
            c_->mask[y * 80 + x] = 0;
    EXPECT_EQ(at_block(picture(""), 8, 8), level(0, 40));
}

TEST_F(HmpPagesTest, IntervalPictureIsTheWeightedMeanOfStoredMaps)
{
    /* Now 10:02:30. Two maps in the hour before: (100 x 1 + 200 x 3) / 4 = 175, level 10. */
    store_slot(local(2024, 3, 5, 9, 30), 100, 1);
    store_slot(local(2024, 3, 5, 9, 45), 200, 3);
    store_slot(local(2024, 3, 5, 8, 0), 250, 50); /* outside the hour */
    const std::string ab = "&from=20240305090000&to=20240305100000", ba = "&from=20240305100000&to=20240305090000";
    std::string one = call(hmp_heatmap_png_page, ab), two = call(hmp_heatmap_png_page, ba);
    EXPECT_EQ(one, two);
    /* An interval that goes on past now shows the maps stored up to now. */
    EXPECT_EQ(call(hmp_heatmap_png_page, "&from=20240305090000&to=20240305200000"), one);
    png_picture p = png_decode(one);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(at_block(p, 30, 20), level(10, 90));

    /* time= is the 5 minutes ending then. */
    EXPECT_EQ(at_block(picture("&time=20240305094500"), 30, 20), level(200 >> 4, 90));
    EXPECT_EQ(at_block(picture("&time=20240305093500"), 30, 20), level(0, 40));
    /* Within the current slot: nothing stored yet, an empty picture. */
    EXPECT_EQ(at_block(picture("&time=20240305100500"), 30, 20), level(0, 40));
    /* Later than that fails; so do times that are no times. */
    struct Fail {
        const char *query, *reply;
    } fails[] = {
        {"&time=20240305101500", "heatmap_save_sum_to_heatmap_interval failed"},
        {"&time=2024030510", "illegal argument"},
        {"&time=20241305100000", "illegal argument"},
        {"&from=2024030509&to=20240305100000", "illegal argument"},
    };
    for (const Fail &f : fails)
        EXPECT_EQ(call(hmp_heatmap_png_page, f.query), f.reply) << f.query;
}

TEST_F(HmpPagesTest, PictureFileIsNeverWrittenThroughALink)
{
    const std::string file = root_ + "/tmp/tmphmp.png", victim = root_ + "/tmp/victim";
    ASSERT_TRUE(png_decode(call(hmp_heatmap_png_page, "")).ok);
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    FILE *f = fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep", f);
    fclose(f);
    /* A symbolic or hard link planted under the name is replaced by a new
     * file; the file it pointed to keeps its content. */
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        unlink(file.c_str());
        ASSERT_EQ(hard ? link(victim.c_str(), file.c_str()) : symlink(victim.c_str(), file.c_str()), 0);
        EXPECT_TRUE(png_decode(call(hmp_heatmap_png_page, "")).ok);
        EXPECT_EQ(test_read_file(victim), "keep");
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
    }
    /* A folder in its place cannot be removed: the picture fails, plainly. */
    unlink(file.c_str());
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    EXPECT_EQ(call(hmp_heatmap_png_page, ""), "File open failed");
    rmdir(file.c_str());
}

TEST_F(HmpPagesTest, ExportFileLayout)
{
    /* Counter name of 10 bytes and 4800 cells: 4850 bytes. */
    ASSERT_EQ(set_counter_name("Checkout 1"), 0);
    const time_t t = local(2024, 3, 5, 9, 55);
    std::vector<unsigned char> cells(4800);
    for (size_t i = 0; i < cells.size(); i++)
        cells[i] = (unsigned char)(i * 13);
    ASSERT_EQ(map_history_store(&c_->history, (uint32_t)t, 1500, cells.data()), 0);
    std::string f = call(hmp_export_hmp_page, "&time=20240305095712");
    ASSERT_EQ(f.size(), 4850u);
    std::string head = std::string("VexHMP\x01", 7) + std::string("\xAC\xCC\x8E\x0A\x1B\x2C", 6) +
                       std::string("\0\0\xFF\x0A\0", 5) + "Checkout 1";
    EXPECT_EQ(f.substr(0, 28), head);
    const uint32_t tt = (uint32_t)t;
    std::string tail = std::string((const char *)&tt, 4) + std::string("\x2C\x01\0\0\x80\x02\xE0\x01\x50\0\x3C\0\x08\0\0\0\0\xFE", 18);
    EXPECT_EQ(f.substr(28, 22), tail);
    EXPECT_EQ(f.substr(50), std::string(cells.begin(), cells.end()));
    /* An empty slot gives zero cells for that time, never another time's map. */
    f = call(hmp_export_hmp_page, "&time=20240305090000");
    ASSERT_EQ(f.size(), 4850u);
    EXPECT_EQ(f.substr(50), std::string(4800, '\0'));
    /* Not exactly 14 characters to the end: the current slot (10:00). */
    f = call(hmp_export_hmp_page, "&time=2024030509571");
    const uint32_t now_slot = (uint32_t)local(2024, 3, 5, 10, 0);
    EXPECT_EQ(f.substr(28, 4), std::string((const char *)&now_slot, 4));

    /* Serial numbers that are not six hex pairs and files that do not fit. */
    struct Case {
        const char *serial;
        size_t name_len;
        size_t want;
        const char *log;
    } cases[] = {
        {"ACCC8E0A1B2C", 15640, 20480, nullptr},
        {"ACCC8E0A1B2C", 15641, 0, "hmpdata_page_gethmp r == 2"},
        {"ACCC8E0A1B2C", 20442, 0, "hmpdata_page_gethmp r == 2"},
        {"ACCC8E0A1B", 1, 0, "hmpdata_page_gethmp r == 1"},
        {"ACCC8E0A1BZZ", 1, 0, "hmpdata_page_gethmp r == 1"},
        {"", 1, 0, "hmpdata_page_gethmp r == 1"},
    };
    std::vector<unsigned char> buf(HMP_EXPORT_BUFFER);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.serial << " " << c.name_len);
        std::string name(c.name_len, 'n');
        size_t before = log().size();
        EXPECT_EQ(hmp_build_export(c_.get(), t, c.serial, name.c_str(), buf.data(), buf.size()), c.want);
        if (c.log) {
            EXPECT_NE(log().find(c.log, before), std::string::npos);
        }
    }
}

TEST_F(HmpPagesTest, TextExport)
{
    std::vector<unsigned char> cells(4800, 7);
    cells[0] = 255;
    cells[79] = 12;
    ASSERT_EQ(map_history_store(&c_->history, (uint32_t)local(2024, 3, 5, 10, 0), 300, cells.data()), 0);
    /* 10 digits instead of 14: the current time, so the 10:00 slot. */
    std::string body = call(hmp_export_text_page, "&time=2024030510");
    std::vector<std::string> l = lines(body);
    ASSERT_EQ(l.size(), 60u);
    EXPECT_EQ(l[0].substr(0, 6), "255,7,");
    EXPECT_EQ(l[0].substr(l[0].size() - 5), ",7,12");
    EXPECT_EQ(body.back(), '\n');
    EXPECT_EQ(call(hmp_export_text_page, "&time=20240305095500"), "");

    /* A 640 x 640 frame of 255s needs 25600 bytes: whole rows up to 20480. */
    hmpdata_close(c_.get());
    c_ = std::make_unique<hmpdata>();
    ASSERT_EQ(hmpdata_open(c_.get(), 640, 640, fake_clock_time()), 0);
    configure_store(c_.get());
    std::vector<unsigned char> full(6400, 255);
    ASSERT_EQ(map_history_store(&c_->history, (uint32_t)local(2024, 3, 5, 10, 0), 300, full.data()), 0);
    body = call(hmp_export_text_page, "");
    EXPECT_EQ(body.size(), 20480u);
    EXPECT_EQ(lines(body).size(), 64u);
    EXPECT_EQ(body.substr(body.size() - 5), ",255\n");
}

TEST_F(HmpPagesTest, ListOfStoredMaps)
{
    EXPECT_EQ(call(hmp_list_page, ""), "{\n\t\"timestamp\" : \"20240305100230\",\n\t\"days\" : {\n\t}\n}\n");
    store_slot(local(2024, 3, 5, 10, 0), 1, 1);
    store_slot(local(2024, 3, 5, 0, 5), 1, 1);
    store_slot(local(2024, 3, 4, 23, 55), 1, 1);
    store_slot(local(2024, 3, 1, 12, 0), 1, 1);
    std::string body = call(hmp_list_page, "");
    /* Dates in slot order (first appearance), times sorted. */
    EXPECT_EQ(body, "{\n\t\"timestamp\" : \"20240305100230\",\n\t\"days\" : {\n"
                    "\t\t\"20240304\": [\"235500\"],\n"
                    "\t\t\"20240305\": [\"000500\", \"100000\"],\n"
                    "\t\t\"20240301\": [\"120000\"]\n\t}\n}\n");

    /* 21 dates (slots far apart in time but at distinct places): 20 listed. */
    for (int k = 0; k < 21; k++)
        store_slot(local(2024, 3, 5, 10, 0) - (time_t)(k + 1) * (1440 * 300 + 300), 1, 1);
    body = call(hmp_list_page, "");
    size_t dates = 0;
    for (size_t at = 0; (at = body.find("\t\t\"", at)) != std::string::npos; at++)
        dates++;
    EXPECT_EQ(dates, 20u);
    EXPECT_NE(log().find("Too many days, aborting hmp-list."), std::string::npos);
}

TEST_F(HmpPagesTest, ClearData)
{
    EXPECT_EQ(call(hmp_clear_page, ""), "OK");
    std::string l = log();
    EXPECT_NE(l.find("hmpdata_page_clear"), std::string::npos);
    EXPECT_NE(l.find("Ready to return"), std::string::npos);
    /* Without the export buffer the exports answer with an empty body. */
    export_close();
    EXPECT_EQ(call(hmp_export_hmp_page, ""), "");
    EXPECT_EQ(call(hmp_export_text_page, ""), "");
}

} // namespace
