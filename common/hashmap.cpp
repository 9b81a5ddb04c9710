/* hashmap: open addressing with linear probing and backward-shift removal. */
#include "common/hashmap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Table sizes stay powers of two (32 at least, 256 by default) so an index is a hash masked by
// table_size - 1, not a division.
enum { HASHMAP_SIZE_MIN = 1 << 5, HASHMAP_SIZE_DEFAULT = 1 << 8 };

/* Programming errors stop the process in release builds too, with the same
 * message shape as assert(). The expression texts are the ones operators
 * know from the log, hence the C spelling of the null pointer. */
[[noreturn]] static void hashmap_assert_fail(const char *expr, const char *file, int line, const char *func)
{
    // Prints the same line shape as a failed assert(), flushes it so it reaches the log before
    // abort() ends the process, and never returns.
    fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line, func, expr);
    fflush(stderr);
    abort();
}
// The expression is evaluated once; its text, file, line and function go to the message.
#define HASHMAP_ASSERT(expr) ((expr) ? (void)0 : hashmap_assert_fail(#expr, __FILE__, __LINE__, __func__))

static uint32_t hashmap_index(const struct hashmap *map, const void *key)
{
    // Only valid because table_size is a power of two: with 32 slots, a hash of 0x1234 masks to
    // slot 20.
    return map->hash_func(key) & (map->table_size - 1);
}

static uint32_t hashmap_probe_limit(const struct hashmap *map)
{
    // No entry is ever placed table_size/2 or more slots past its home; find, put and rehash all
    // stop there, and the shift test in hashmap_remove_slot depends on that bound.
    return map->table_size / 2;
}

static struct hashmap_entry *hashmap_next_slot(const struct hashmap *map, struct hashmap_entry *slot)
{
    return slot + 1 == map->table + map->table_size ? map->table : slot + 1;
}

/* Slot holding key, or null. */
static struct hashmap_entry *hashmap_find(const struct hashmap *map, const void *key)
{
    struct hashmap_entry *slot = map->table + hashmap_index(map, key);
    // Linear probing ends at the first empty slot, since removal leaves no tombstones, or at the
    // probe limit.
    for (uint32_t n = 0; n < hashmap_probe_limit(map); n++) {
        if (!slot->key)
            return nullptr;
        if (map->key_compare_func(key, slot->key) == 0)
            return slot;
        slot = hashmap_next_slot(map, slot);
    }
    return nullptr;
}

static int hashmap_rehash(struct hashmap *map, uint32_t new_size)
{
    HASHMAP_ASSERT(new_size >= (1 << 5));
    HASHMAP_ASSERT((new_size & (new_size - 1)) == 0);
    // calloc leaves every key null, which is how an empty slot is marked.
    struct hashmap_entry *fresh = (struct hashmap_entry *)calloc(new_size, sizeof *fresh);
    if (!fresh)
        return -1;
    struct hashmap_entry *old = map->table;
    uint32_t old_size = map->table_size;
    map->table = fresh;
    map->table_size = new_size;
    // Entries are copied as they are, so keys are neither allocated nor freed here and the map
    // keeps owning them.
    for (uint32_t i = 0; i < old_size; i++) {
        if (!old[i].key)
            continue;
        struct hashmap_entry *slot = map->table + hashmap_index(map, old[i].key);
        uint32_t n = 0;
        while (slot->key && n < hashmap_probe_limit(map)) {
            slot = hashmap_next_slot(map, slot);
            n++;
        }
        // An entry that finds no slot within the limit puts the old table back and frees only the
        // new array, so a failed rehash leaves the map exactly as it was.
        if (slot->key) {
            map->table = old;
            map->table_size = old_size;
            free(fresh);
            return -1;
        }
        *slot = old[i];
    }
    free(old);
    return 0;
}

/* Empties slot and shifts the rest of its probe chain back, so that every
 * entry stays reachable from its home index without tombstones. */
static void hashmap_remove_slot(struct hashmap *map, struct hashmap_entry *slot)
{
    // Only the key is freed; the data is left to the caller, who gets it back from hashmap_remove.
    if (map->key_free_func)
        map->key_free_func(slot->key);
    map->count--;
    uint32_t hole = (uint32_t)(slot - map->table);
    uint32_t pos = hole;
    for (uint32_t n = 1; n < map->table_size; n++) {
        pos = (pos + 1) & (map->table_size - 1);
        struct hashmap_entry *e = map->table + pos;
        if (!e->key)
            break;
        uint32_t home = hashmap_index(map, e->key);
        /* Movable when its home lies at or before the hole in probe order. */
        if (home == hole || ((home - hole) & (map->table_size / 2)) != 0) {
            map->table[hole] = *e;
            hole = pos;
        }
    }
    // The last hole left by the shifts becomes the empty slot that ends the chain.
    map->table[hole].key = nullptr;
    map->table[hole].data = nullptr;
}

int hashmap_init(struct hashmap *map, hashmap_hash_fn hash_func, hashmap_compare_fn key_compare_func,
                 uint32_t initial_size)
{
    HASHMAP_ASSERT(map != ((void *)0));
    HASHMAP_ASSERT(hash_func != ((void *)0));
    HASHMAP_ASSERT(key_compare_func != ((void *)0));
    uint32_t size = HASHMAP_SIZE_DEFAULT;
    if (initial_size) {
        // A third more room keeps the load under three quarters: asking for 100 gives 133, rounded
        // up to 256.
        uint64_t want = (uint64_t)initial_size + initial_size / 3;
        uint64_t s = HASHMAP_SIZE_MIN;
        while (s < want)
            s <<= 1;
        // Larger than 2^31 cannot be a uint32_t power of two; the map is not touched on this
        // failure.
        if (s > (1u << 31))
            return -1;
        size = (uint32_t)s;
    }
    // Zeroed first, so a failed calloc leaves a map with a null table and nothing else set.
    memset(map, 0, sizeof *map);
    map->table = (struct hashmap_entry *)calloc(size, sizeof *map->table);
    if (!map->table)
        return -1;
    map->initial_size = size;
    map->table_size = size;
    map->hash_func = hash_func;
    map->key_compare_func = key_compare_func;
    return 0;
}

void hashmap_set_key_alloc_funcs(struct hashmap *map, hashmap_key_alloc_fn key_alloc, hashmap_key_free_fn key_free)
{
    HASHMAP_ASSERT(map != ((void *)0));
    map->key_alloc_func = key_alloc;
    map->key_free_func = key_free;
}

void hashmap_destroy(struct hashmap *map)
{
    HASHMAP_ASSERT(map != ((void *)0));
    // Keys are freed only with a key_free_func set; data pointers are never freed here.
    if (map->key_free_func && map->count > 0)
        for (uint32_t i = 0; i < map->table_size; i++)
            if (map->table[i].key)
                map->key_free_func(map->table[i].key);
    free(map->table);
    memset(map, 0, sizeof *map);
}

/* One probe round of put; *limit_hit tells the caller to grow and retry. */
static void *hashmap_put_probe(struct hashmap *map, const void *key, void *data, bool *limit_hit)
{
    struct hashmap_entry *slot = map->table + hashmap_index(map, key);
    for (uint32_t n = 0; n < hashmap_probe_limit(map); n++) {
        if (!slot->key) {
            void *stored = map->key_alloc_func ? map->key_alloc_func(key) : (void *)key;
            // A failed key copy returns null without storing anything and without setting
            // *limit_hit, so hashmap_put does not retry.
            if (!stored)
                return nullptr;
            slot->key = stored;
            slot->data = data;
            map->count++;
            return data;
        }
        // A key already present is not replaced and count does not change; its data is filled only
        // when it was null, and the stored data is returned, so a caller can tell insertion from
        // duplicate by comparing the result with its own data.
        if (map->key_compare_func(key, slot->key) == 0) {
            if (!slot->data)
                slot->data = data;
            return slot->data;
        }
        slot = hashmap_next_slot(map, slot);
    }
    *limit_hit = true;
    return nullptr;
}

void *hashmap_put(struct hashmap *map, const void *key, void *data)
{
    HASHMAP_ASSERT(map != ((void *)0));
    HASHMAP_ASSERT(key != ((void *)0));
    // Grows when count * 4/3 reaches the size, for example 24 entries in 32 slots, and caps
    // doubling at 2^31.
    if ((uint64_t)map->count + map->count / 3 >= map->table_size && map->table_size <= (1u << 30))
        (void)hashmap_rehash(map, map->table_size * 2); /* a failed growth only costs probe length */
    bool limit_hit = false;
    void *r = hashmap_put_probe(map, key, data, &limit_hit);
    if (!limit_hit)
        return r;
    // Reaching the probe limit gets one doubling and one more probe; a second miss returns null.
    if (map->table_size > (1u << 30) || hashmap_rehash(map, map->table_size * 2) != 0)
        return nullptr;
    limit_hit = false;
    return hashmap_put_probe(map, key, data, &limit_hit);
}

void *hashmap_get(const struct hashmap *map, const void *key)
{
    HASHMAP_ASSERT(map != ((void *)0));
    HASHMAP_ASSERT(key != ((void *)0));
    // Null means either a missing key or a key stored with null data.
    struct hashmap_entry *slot = hashmap_find(map, key);
    return slot ? slot->data : nullptr;
}

void *hashmap_remove(struct hashmap *map, const void *key)
{
    HASHMAP_ASSERT(map != ((void *)0));
    HASHMAP_ASSERT(key != ((void *)0));
    struct hashmap_entry *slot = hashmap_find(map, key);
    if (!slot)
        return nullptr;
    // Read before removal because the shift may overwrite this slot.
    void *data = slot->data;
    hashmap_remove_slot(map, slot);
    return data;
}

void hashmap_clear(struct hashmap *map)
{
    HASHMAP_ASSERT(map != ((void *)0));
    // Keeps the current table size; hashmap_reset also shrinks it.
    for (uint32_t i = 0; i < map->table_size; i++) {
        if (map->table[i].key && map->key_free_func)
            map->key_free_func(map->table[i].key);
        map->table[i].key = nullptr;
        map->table[i].data = nullptr;
    }
    map->count = 0;
}

void hashmap_reset(struct hashmap *map)
{
    HASHMAP_ASSERT(map != ((void *)0));
    hashmap_clear(map);
    // realloc may move the table; the memset afterwards empties all initial_size slots, including
    // any carried over.
    if (map->table_size == map->initial_size)
        return;
    struct hashmap_entry *t = (struct hashmap_entry *)realloc(map->table, map->initial_size * sizeof *t);
    if (!t)
        return; /* the larger, empty table stays usable */
    memset(t, 0, map->initial_size * sizeof *t);
    map->table = t;
    map->table_size = map->initial_size;
}

uint32_t hashmap_size(const struct hashmap *map)
{
    HASHMAP_ASSERT(map != ((void *)0));
    return map->count;
}

/* First occupied slot at or after index i, or null. */
static struct hashmap_entry *hashmap_occupied_from(const struct hashmap *map, uint32_t i)
{
    for (; i < map->table_size; i++)
        if (map->table[i].key)
            return map->table + i;
    return nullptr;
}

struct hashmap_entry *hashmap_iter(const struct hashmap *map)
{
    HASHMAP_ASSERT(map != ((void *)0));
    // Iteration runs in slot order, which changes after any rehash.
    return map->count ? hashmap_occupied_from(map, 0) : nullptr;
}

struct hashmap_entry *hashmap_iter_next(const struct hashmap *map, const struct hashmap_entry *slot)
{
    HASHMAP_ASSERT(map != ((void *)0));
    if (!slot)
        return nullptr;
    // The next index comes from the slot's position, so after removing an entry use
    // hashmap_iter_remove, whose shifts can pull a later entry into the freed slot.
    return hashmap_occupied_from(map, (uint32_t)(slot - map->table) + 1);
}

struct hashmap_entry *hashmap_iter_remove(struct hashmap *map, struct hashmap_entry *slot)
{
    HASHMAP_ASSERT(map != ((void *)0));
    if (!slot)
        return nullptr;
    if (slot->key)
        hashmap_remove_slot(map, slot);
    // The search restarts at the removed slot itself, because an entry may have shifted into it.
    return hashmap_occupied_from(map, (uint32_t)(slot - map->table));
}

const void *hashmap_iter_get_key(const struct hashmap_entry *slot)
{
    return slot ? slot->key : nullptr;
}

void *hashmap_iter_get_data(const struct hashmap_entry *slot)
{
    return slot ? slot->data : nullptr;
}

void hashmap_iter_set_data(struct hashmap_entry *slot, void *data)
{
    if (slot)
        slot->data = data;
}

int hashmap_foreach(struct hashmap *map, int (*func)(const void *key, void *data, void *arg), void *arg)
{
    HASHMAP_ASSERT(map != ((void *)0));
    HASHMAP_ASSERT(func != ((void *)0));
    /* Start right after an empty slot: removal shifts entries only within a
     * probe chain, and no chain crosses an empty slot, so nothing met already
     * is ever shifted in front of the walk, and nothing ahead behind it. */
    uint32_t mask = map->table_size - 1, start = 0;
    for (uint32_t i = 0; i < map->table_size; i++) {
        if (!map->table[i].key) {
            start = (i + 1) & mask;
            break;
        }
    }
    uint32_t step = 0;
    while (step < map->table_size) {
        struct hashmap_entry *slot = map->table + ((start + step) & mask);
        if (!slot->key) {
            step++;
            continue;
        }
        const void *key = slot->key;
        uint32_t count = map->count;
        int r = func(key, slot->data, arg);
        // A negative callback result is returned as it is; a positive one stops the walk early and
        // reports 0.
        if (r < 0)
            return r;
        if (r > 0)
            return 0;
        // Any change in count other than removing the current entry ends the walk with -1.
        if (map->count == count - 1 && slot->key != key)
            continue; /* current entry removed: look at what moved into its slot */
        if (map->count != count)
            return -1;
        step++;
    }
    return 0;
}

uint32_t hashmap_hash_string(const void *key)
{
    uint32_t h = 0;
    // Jenkins one-at-a-time; bytes are read as signed, so bytes of 0x80 and above add
    // sign-extended values.
    for (const signed char *p = (const signed char *)key; *p; p++) {
        h += (uint32_t)(int32_t)*p;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

int hashmap_compare_string(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

void *hashmap_alloc_key_string(const void *key)
{
    // A failed strdup returns null, which hashmap_put reports as a failed insert.
    return strdup((const char *)key);
}

void hashmap_free_key_string(void *key)
{
    free(key);
}
