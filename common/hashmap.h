/* hashmap: a map from opaque keys to opaque data references.
 *
 * Open addressing with linear probing, power-of-two table sizes, growth by
 * doubling before the load reaches three quarters, and backward-shift removal
 * (no tombstones). No lookup examines more than half the table. The map never
 * owns the data; it owns the keys only when key functions are set
 * (hashmap_set_key_alloc_funcs). No locking: one thread at a time, or under
 * the owner's lock.
 *
 * A missing map, or a missing key for put/get/remove, is a programming error
 * and stops the process with an assertion message. */
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t (*hashmap_hash_fn)(const void *key);
typedef int (*hashmap_compare_fn)(const void *a, const void *b); /* 0 when equal */
typedef void *(*hashmap_key_alloc_fn)(const void *key);
typedef void (*hashmap_key_free_fn)(void *key);

/* One slot; key null means empty. Iterators are slot pointers. */
struct hashmap_entry {
    void *key;
    void *data;
};

struct hashmap {
    uint32_t initial_size; /* table size chosen at init; hashmap_reset returns to it */
    uint32_t table_size;   /* power of two */
    uint32_t count;        /* occupied slots */
    struct hashmap_entry *table;
    hashmap_hash_fn hash_func;
    hashmap_compare_fn key_compare_func;
    hashmap_key_alloc_fn key_alloc_func; /* null: keys are stored as given */
    hashmap_key_free_fn key_free_func;
};

/* Table size 256 for initial_size 0, else the smallest power of two >= 32
 * that is >= initial_size + initial_size / 3. 0, or -1 when the table cannot
 * be allocated. */
int hashmap_init(struct hashmap *map, hashmap_hash_fn hash_func, hashmap_compare_fn key_compare_func,
                 uint32_t initial_size);
void hashmap_set_key_alloc_funcs(struct hashmap *map, hashmap_key_alloc_fn key_alloc, hashmap_key_free_fn key_free);
/* Frees owned keys and the table and zeroes the map. */
void hashmap_destroy(struct hashmap *map);

/* Inserts key -> data and returns data. When the key is present with data,
 * returns the data already there and changes nothing (with null data there,
 * stores data). Null when the map cannot make room or a key copy fails. */
void *hashmap_put(struct hashmap *map, const void *key, void *data);
void *hashmap_get(const struct hashmap *map, const void *key);
/* Removes the key's entry and returns its data; null when absent. */
void *hashmap_remove(struct hashmap *map, const void *key);

/* Empties every slot (freeing owned keys); the size stays. */
void hashmap_clear(struct hashmap *map);
/* As clear, then back to the initial table size. */
void hashmap_reset(struct hashmap *map);
uint32_t hashmap_size(const struct hashmap *map);

/* Walk in table order: first occupied slot, next occupied slot after one;
 * null at the end. */
struct hashmap_entry *hashmap_iter(const struct hashmap *map);
struct hashmap_entry *hashmap_iter_next(const struct hashmap *map, const struct hashmap_entry *slot);
/* Removes the slot's entry and returns the next occupied slot at or after the
 * same position, so an entry shifted into the slot is not skipped. Caveat: an
 * entry whose probe chain wraps past the table end can be shifted from the
 * table's start (already walked) to its end and be met twice; to remove
 * while walking prefer hashmap_foreach, which meets every entry once. */
struct hashmap_entry *hashmap_iter_remove(struct hashmap *map, struct hashmap_entry *slot);
const void *hashmap_iter_get_key(const struct hashmap_entry *slot);
void *hashmap_iter_get_data(const struct hashmap_entry *slot);
void hashmap_iter_set_data(struct hashmap_entry *slot, void *data);

/* Calls func(key, data, arg) once for each entry. A negative result is
 * returned at once; a positive one ends the walk with 0. func may remove the
 * entry it was called for (the entry shifted into its slot is still met);
 * any other change of the count ends the walk with -1. 0 at the end.
 * The walk starts after an empty slot and goes round the table once, so no
 * probe chain crosses the start and removals never move an entry that was
 * already met in front of the walk. */
int hashmap_foreach(struct hashmap *map, int (*func)(const void *key, void *data, void *arg), void *arg);

/* Text keys: Jenkins one-at-a-time hash over the bytes as signed characters
 * (the empty text hashes to 0), strcmp comparison, strdup copies. */
uint32_t hashmap_hash_string(const void *key);
int hashmap_compare_string(const void *a, const void *b);
void *hashmap_alloc_key_string(const void *key);
void hashmap_free_key_string(void *key);

/* Typed wrappers: HASHMAP_FUNCS(name, key_type, data_type) defines
 * name_hashmap_put/get/remove, name_hashmap_iter_get_key/get_data/set_data
 * and name_hashmap_foreach over key_type and data_type pointers, with the
 * same behaviour as the untyped functions. */
#define HASHMAP_FUNCS(name, key_type, data_type)                                                                       \
    [[maybe_unused]] static inline data_type *name##_hashmap_put(struct hashmap *map, const key_type *key,             \
                                                                 data_type *data)                                      \
    {                                                                                                                  \
        return (data_type *)hashmap_put(map, (const void *)key, (void *)data);                                         \
    }                                                                                                                  \
    [[maybe_unused]] static inline data_type *name##_hashmap_get(const struct hashmap *map, const key_type *key)       \
    {                                                                                                                  \
        return (data_type *)hashmap_get(map, (const void *)key);                                                       \
    }                                                                                                                  \
    [[maybe_unused]] static inline data_type *name##_hashmap_remove(struct hashmap *map, const key_type *key)          \
    {                                                                                                                  \
        return (data_type *)hashmap_remove(map, (const void *)key);                                                    \
    }                                                                                                                  \
    [[maybe_unused]] static inline const key_type *name##_hashmap_iter_get_key(const struct hashmap_entry *slot)       \
    {                                                                                                                  \
        return (const key_type *)hashmap_iter_get_key(slot);                                                           \
    }                                                                                                                  \
    [[maybe_unused]] static inline data_type *name##_hashmap_iter_get_data(const struct hashmap_entry *slot)           \
    {                                                                                                                  \
        return (data_type *)hashmap_iter_get_data(slot);                                                               \
    }                                                                                                                  \
    [[maybe_unused]] static inline void name##_hashmap_iter_set_data(struct hashmap_entry *slot, data_type *data)      \
    {                                                                                                                  \
        hashmap_iter_set_data(slot, (void *)data);                                                                     \
    }                                                                                                                  \
    struct name##_hashmap_foreach_ctx {                                                                                \
        int (*func)(const key_type *, data_type *, void *);                                                            \
        void *arg;                                                                                                     \
    };                                                                                                                 \
    [[maybe_unused]] static inline int name##_hashmap_foreach_thunk(const void *key, void *data, void *arg)            \
    {                                                                                                                  \
        struct name##_hashmap_foreach_ctx *ctx = (struct name##_hashmap_foreach_ctx *)arg;                             \
        return ctx->func((const key_type *)key, (data_type *)data, ctx->arg);                                          \
    }                                                                                                                  \
    [[maybe_unused]] static inline int name##_hashmap_foreach(                                                         \
        struct hashmap *map, int (*func)(const key_type *, data_type *, void *), void *arg)                            \
    {                                                                                                                  \
        struct name##_hashmap_foreach_ctx ctx = {func, arg};                                                           \
        return hashmap_foreach(map, name##_hashmap_foreach_thunk, &ctx);                                               \
    }
