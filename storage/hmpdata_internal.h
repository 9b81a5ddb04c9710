/* hmpdata_internal: what the store's source files share: the log module
 * name, the record publishing order and the flash-copy writer. */
#pragma once

#include "common/vx_log.h"
#include "storage/hmpdata.h"

#include <atomic>
#include <cstdint>

/* The store's files all log as its storage half, "hmpdata_sync". */
#undef VX_LOG
#define VX_LOG(...) vx_log("hmpdata_sync", __VA_ARGS__)

/* Ring records are read by other threads and processes without a lock, and
 * the process may die between any two stores. A record is therefore
 * published seqlock-style: its slot time is zeroed first, then the values are
 * stored, then the slot time (release). A reader that sees a slot time sees
 * the values written before it; a half-written record reads as empty. */
static inline void hmpdata_publish(uint32_t *rec, uint32_t t, const uint32_t *values, int k)
{
    std::atomic_ref<uint32_t>(rec[0]).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int v = 0; v < k; v++)
        std::atomic_ref<uint32_t>(rec[2 + v]).store(values[v], std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(rec[0]).store(t, std::memory_order_release);
}

/* Reads record rec into values when it holds slot time t; 0, or -1 when the
 * slot is empty, stale or being rewritten. */
static inline int hmpdata_fetch(const uint32_t *rec, uint32_t t, uint32_t *values, int k)
{
    uint32_t *r = const_cast<uint32_t *>(rec);
    if (std::atomic_ref<uint32_t>(r[0]).load(std::memory_order_acquire) != t)
        return -1;
    for (int v = 0; v < k; v++)
        values[v] = std::atomic_ref<uint32_t>(r[2 + v]).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::atomic_ref<uint32_t>(r[0]).load(std::memory_order_relaxed) == t ? 0 : -1;
}

/* Log texts of one flash copy's failures. */
struct hmpdata_copy_msgs {
    const char *open;   /* open failed */
    const char *offset; /* seek failed */
    const char *write;  /* short write */
};

/* Copies one record (size bytes, slot time first) to the flash copy at
 * offset off: see hmpdata_sync.cpp for the write order. */
void hmpdata_copy_record(const char *camera_path, long off, const uint32_t *rec, int size,
                         const hmpdata_copy_msgs *msgs);
