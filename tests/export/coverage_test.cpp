/* The region coverage preview: "roi.json" and "rois.json" answer what the
 * analysis loop would measure for the same cell lists. */
#include "analysis/roi.h"
#include "export/coverage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The foreground map has 80 columns and height / 8 rows: 45 rows at 360 and 60 at 480. Each region
// cell spans 2 × 2 map cells, so a 360-high frame has 40 × 23 region cells, 920 in all, and its
// bottom row covers only one map row. src points into fg, so fg must not be resized while src is
// used.
struct Preview {
    std::vector<unsigned char> fg;
    coverage_source src;
    explicit Preview(int height, unsigned char fill = 0, int rotated = 0)
        : fg((size_t)80 * (height / 8), fill)
    {
        src.smoothed = fg.data();
        src.height = height;
        src.rotated = rotated;
    }
    // Runs the handler with src as its context. It checks that the reported length fits the reply
    // limit, and copies exactly n bytes.
    std::string call(api_handler h, const std::string &query)
    {
        size_t n = 0;
        const char *body = h(&src, query.c_str(), &n);
        EXPECT_LE(n, (size_t)COVERAGE_REPLY_MAX);
        return std::string(body, n);
    }
    std::string roi(const std::string &list) { return call(coverage_roi_page, "&id=" + list); }
};

// The expected reply for one region. sumprcnt1 always repeats sum1, and a cnt1 of -1 marks a
// rejected list while the status is still VX_OK.
std::string roi_reply(int sum, int cnt)
{
    return "{\r\t\"sum1\" : " + std::to_string(sum) + ",\r\t\"cnt1\" : " + std::to_string(cnt) +
           ",\r\t\"sumprcnt1\" : " + std::to_string(sum) + ",\r\t\"status\" : \"VX_OK\"\r}";
}

// cnt counts map cells: "0-1" gives 2 × 4 = 8, "919" gives the 2 cells of the half bottom row, and
// "0-39,41" gives 41 × 4 = 164. On a 480 frame the grid has 1200 cells. An average fill of 175
// already reads as 100 percent, and 174 reads as 99.
TEST(Coverage, CellListsAndCoverageCases)
{
    struct Case {
        const char *what;
        int height;
        unsigned char fill;
        int rotated;
        const char *list;
        int sum, cnt;
    } cases[] = {
        {"two region cells on a 640 x 360 frame", 360, 0, 0, "0-1", 0, 8},
        {"the bottom row of a 640 x 360 frame has half cells", 360, 0, 0, "919", 0, 2},
        {"region cell N is outside the grid", 360, 0, 0, "920", 0, -1},
        {"a list reaching past the grid", 360, 0, 0, "900-925", 0, -1},
        {"a reversed range marks nothing", 480, 255, 0, "5-3", 0, 0},
        {"a full region", 480, 255, 0, "0-39,41", 100, 164},
        {"an average of 175 counts as full", 480, 175, 0, "10", 100, 4},
        {"174 is 99 percent", 480, 174, 0, "10", 99, 4},
        {"no foreground", 480, 0, 0, "3,7-9", 0, 16},
        {"an empty list", 480, 255, 0, "", 0, 0},
        {"text that is no list", 480, 255, 0, "a-b", 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Preview p(c.height, c.fill, c.rotated);
        EXPECT_EQ(p.roi(c.list), roi_reply(c.sum, c.cnt));
    }
}

TEST(Coverage, RotatedSceneMirrorsTheGrid)
{
    /* Foreground only in the last region cell of a 640 x 360 grid (919, two
     * map cells on the bottom row): with the scene rotated, cell 0 is there. */
    for (int rotated : {0, 1}) {
        Preview p(360, 0, rotated);
        // Row 44 is the last of the 45 map rows, and columns 78 and 79 are the two map cells of
        // region cell 919.
        p.fg[44 * 80 + 78] = p.fg[44 * 80 + 79] = 255;
        // Unrotated, cell 0 has no foreground, giving 0 percent of 4 cells. Rotated, cell 0 lands
        // on the two lit cells at the bottom right, giving 100 percent of 2.
        EXPECT_EQ(p.roi("0"), rotated ? roi_reply(100, 2) : roi_reply(0, 4)) << rotated;
    }
}

TEST(Coverage, ThreeListsAtOnceAndTheLoopMeasuresTheSame)
{
    Preview p(480);
    // A fixed non-uniform pattern, so the sums depend on exactly which cells each list picks.
    for (size_t i = 0; i < p.fg.size(); i++)
        p.fg[i] = (unsigned char)(i * 37 % 251);
    const char *lists[3] = {"0-3,45", "100-140", "1199"};
    std::string body = p.call(coverage_rois_page, std::string("&id1=") + lists[0] + "&id2=" + lists[1] + "&id3=" + lists[2]);

    roi_region rois[ROI_COUNT] = {};
    for (int r = 0; r < ROI_COUNT; r++)
        snprintf(rois[r].cells, sizeof rois[r].cells, "%s", lists[r]);
    std::vector<unsigned char> mask(p.fg.size());
    int values[ROI_COUNT];
    ASSERT_EQ(roi_sample(rois, mask.data(), p.fg.data(), 480, 0, values), ROI_COUNT);
    // "0-3,45" is 5 cells × 4 = 20, "100-140" is 41 × 4 = 164, and "1199", the last cell of a 480
    // grid, is 4.
    const int cells[3] = {20, 164, 4};
    std::string want = "{";
    for (int k = 0; k < 3; k++) {
        std::string n = std::to_string(k + 1), v = std::to_string(values[k]);
        want += std::string(k ? "," : "") + "\r\t\"sum" + n + "\" : " + v + ",\r\t\"cnt" + n + "\" : " +
                std::to_string(cells[k]) + ",\r\t\"sumprcnt" + n + "\" : " + v;
    }
    want += ",\r\t\"status\" : \"VX_OK\"\r}";
    EXPECT_EQ(body, want);
    // A nonzero total shows that the pattern actually lit the chosen cells, so the match with the
    // loop is not trivially all zeros.
    EXPECT_GT(values[0] + values[1] + values[2], 0);

    /* A list outside the grid counts as 0 cells and 0 percent here. */
    body = p.call(coverage_rois_page, "&id1=5000&id2=1&id3=2");
    // Unlike roi.json, which answers -1, the three-list page reports an out-of-grid list as 0
    // cells.
    EXPECT_NE(body.find("\"sum1\" : 0,\r\t\"cnt1\" : 0,\r\t\"sumprcnt1\" : 0,"), std::string::npos) << body;
}

TEST(Coverage, MissingArgumentsAndMissingMap)
{
    Preview p(480, 255);
    const std::string fail3 = "{\r\t\"status\" : \"VX_FAIL\",\r\t\"description\" : \"All three ID:s was not "
                              "specified. Needs id1, id2 & id3.\"\r}";
    // rois.json needs all three ids; two are not enough.
    EXPECT_EQ(p.call(coverage_rois_page, "&id1=1&id2=2"), fail3);
    EXPECT_EQ(p.call(coverage_rois_page, ""), fail3);
    EXPECT_EQ(p.call(coverage_roi_page, ""), "{\r\t\"status\" : \"VX_FAIL\"\r}");
    EXPECT_EQ(p.call(coverage_roi_page, "&grid=1"), "{\r\t\"status\" : \"VX_FAIL\"\r}");
    /* Before the service has allocated its maps nothing is covered. */
    p.src.smoothed = nullptr;
    // Without a map the cells are still counted (8 for "0-1"), but the coverage is 0.
    EXPECT_EQ(p.roi("0-1"), roi_reply(0, 8));
    /* A list as long as the reply allows still answers within 1024 bytes. */
    std::string longlist(5000, '1');
    EXPECT_EQ(p.roi(longlist), roi_reply(0, -1));
}

} // namespace
