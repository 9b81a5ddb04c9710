/* coverage: the region coverage preview of the configuration pages. While a
 * user draws a region, the page asks how much of the candidate cell list is
 * covered by foreground right now: "roi.json" for one list ("id="),
 * "rois.json" for three ("&id1=", "&id2=", "&id3="). The answer is measured
 * exactly as the analysis loop measures a region's heat value
 * (roi_coverage), so the preview equals what the counter will see. */
#pragma once

#include "common/vx_page.h"

#include <atomic>
#include <cstddef>

#define COVERAGE_CONTENT_TYPE "application/json; charset=UTF-8"

enum { COVERAGE_REPLY_MAX = 1024 };

/* The pages' user data: the smoothed foreground map of the analysis frame
 * (W/8 x H/8 bytes; null until the service has allocated it, and the pages
 * then answer with all coverages 0), the frame height and whether the scene
 * is rotated. */
struct coverage_source {
    std::atomic<const unsigned char *> smoothed{nullptr};
    int height = 0;
    int rotated = 0;
};

const char *coverage_roi_page(void *user, const char *query, size_t *outlen);
const char *coverage_rois_page(void *user, const char *query, size_t *outlen);

/* "roi.json" and "rois.json", in that order. */
const vx_page *coverage_pages(size_t *count);
