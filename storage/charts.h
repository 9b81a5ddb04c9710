/* charts: the heat minutes of the store (per region and quarter hour: the
 * minutes of high, mid and low heat) as chart documents and small lists for
 * the web interface: "day.xml" (today by quarter hour), "week.xml" (the last
 * seven days), "last7.json" (the last eight days, today last) and
 * "list-cnt.json" (the days that have data). Also the configured region
 * names, for the report protocol. The user data of the pages is the store.
 *
 * A heat-minute record is stamped with the end of its quarter hour: the
 * record stamped T holds the 15 minutes before T. So a chart point at time T
 * shows the quarter that ends at T, and a local day's total is the sum of
 * the records stamped after its midnight up to and including the next one:
 * 96 quarters, 92 or 100 on the days the clocks change. */
#pragma once

#include "analysis/roi.h"
#include "storage/hmpdata.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

enum { CHARTS_BUFFER = 262144, CHARTS_NAME_MAX = 498 };

#define CHARTS_XML_CONTENT_TYPE "application/xml; charset=UTF-8"
#define CHARTS_LIST_CONTENT_TYPE "text/plain"
#define CHARTS_LAST7_CONTENT_TYPE "text/plain; charset=UTF-8"

const char *charts_day_page(void *user, const char *query, size_t *outlen);
const char *charts_week_page(void *user, const char *query, size_t *outlen);
const char *charts_list_cnt_page(void *user, const char *query, size_t *outlen);
const char *charts_last7_page(void *user, const char *query, size_t *outlen);

/* The nine heat-minute counters (region 0 high, mid, low, region 1 ...)
 * summed over the local day that contains t. */
void charts_day_totals(hmpdata *c, time_t t, uint32_t totals[HMPDATA_MIN_K]);

/* The configured region names for the report protocol: for each of the
 * ROI_COUNT regions its name decoded from base64, or "" when the name does
 * not decode, contains "Empty Region" or the region has no cells. Decoded
 * names are cut at their first NUL byte and to ROI_NAME_LEN - 1 bytes.
 * Returns how many regions were kept. */
int charts_region_names(const roi_region rois[ROI_COUNT], char names[ROI_COUNT][ROI_NAME_LEN]);
