/* vx_state: the service's operating state (enabled, inside the schedule,
 * night mode, published frame counter, activity sum and rates).
 *
 * Written by the analysis loop (main thread), read by the page handlers and
 * the other threads; atomics keep those reads race-free. */
#pragma once

#include <atomic>

struct vx_status {
    std::atomic<int> enabled{0};
    std::atomic<int> schenabled{1};
    std::atomic<int> nightmode{0};
    std::atomic<int> fcnt{0};   /* published loop iteration number */
    std::atomic<int> abssum{0}; /* published activity sum */
    std::atomic<float> fps{15.0f};
    std::atomic<float> hmp_fps{5.0f};
    std::atomic<int> events{1};
    std::atomic<int> rois{0};
};

extern vx_status g_status;
