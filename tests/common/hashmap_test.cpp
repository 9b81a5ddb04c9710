/* Tests of the hash map: sizing, growth, collisions, backward-shift removal,
 * walks with removal, string keys and assertions. */
#include "common/hashmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

/* Integer keys whose hash the test chooses: the home slot is `home`. */
struct Key {
    // The hash of a Key is home, so a test chooses where probing starts; in the removal cases
    // below, home values are the slot numbers in a 32-slot table.
    uint32_t home;
    // Equality depends on id alone, whatever home says.
    int id;
};

uint32_t key_hash(const void *k)
{
    return ((const Key *)k)->home;
}

int key_cmp(const void *a, const void *b)
{
    // Returns 0 for equal ids and 1 otherwise, the convention the map's compare function follows.
    return ((const Key *)a)->id != ((const Key *)b)->id;
}

/* Map of Key -> Key (data is the key itself). */
struct KeyMap {
    hashmap map;
    // initial is the expected entry count, and 10 gives a 32-slot table.
    explicit KeyMap(uint32_t initial = 10) { EXPECT_EQ(hashmap_init(&map, key_hash, key_cmp, initial), 0); }
    ~KeyMap() { hashmap_destroy(&map); }
    // For a new key, put returns the data just stored; the assertion relies on that.
    void put(Key &k) { ASSERT_EQ(hashmap_put(&map, &k, &k), &k); }
    // Finds a key by scanning the raw table for a non-null key with the same id, bypassing
    // hashing, so tests can see where a shift left each entry; returns -1 when the key is absent.
    int slot_of(const Key &k) const
    {
        for (uint32_t i = 0; i < map.table_size; i++)
            if (map.table[i].key && ((const Key *)map.table[i].key)->id == k.id)
                return (int)i;
        return -1;
    }
};

TEST(Hashmap, InitialSizes)
{
    const struct {
        uint32_t initial, table;
    } cases[] = {{0, 256}, {1, 32}, {10, 32}, {24, 32}, {25, 64}, {48, 64}, {49, 128}, {100, 256}};
    for (const auto &c : cases) {
        hashmap m;
        ASSERT_EQ(hashmap_init(&m, hashmap_hash_string, hashmap_compare_string, c.initial), 0);
        EXPECT_EQ(m.table_size, c.table) << c.initial;
        EXPECT_EQ(hashmap_size(&m), 0u);
        hashmap_destroy(&m);
    }
}

TEST(Hashmap, GrowsBeforeThreeQuartersAndResetShrinks)
{
    KeyMap m(10);
    std::vector<Key> keys(100);
    // Homes of i * 7 keep the chains short, so growth here comes from load and not from probe
    // length.
    for (int i = 0; i < 24; i++) {
        keys[i] = {(uint32_t)i * 7, i};
        m.put(keys[i]);
    }
    EXPECT_EQ(m.map.table_size, 32u) << "24th insertion: 23 + 7 < 32";
    keys[24] = {3, 24};
    m.put(keys[24]);
    EXPECT_EQ(m.map.table_size, 64u) << "25th insertion: 24 + 8 >= 32";
    for (int i = 25; i < 100; i++) {
        keys[i] = {(uint32_t)i * 7, i};
        m.put(keys[i]);
    }
    EXPECT_EQ(hashmap_size(&m.map), 100u);
    EXPECT_EQ(m.map.table_size, 256u) << "grew at 48 + 16 >= 64 and at 96 + 32 >= 128";
    for (auto &k : keys)
        EXPECT_EQ(hashmap_get(&m.map, &k), &k) << k.id;

    // Reset empties the map and shrinks the table back to 32 slots from 256, and the map stays
    // usable afterwards.
    hashmap_reset(&m.map);
    EXPECT_EQ(m.map.table_size, 32u);
    EXPECT_EQ(hashmap_size(&m.map), 0u);
    EXPECT_EQ(hashmap_get(&m.map, &keys[5]), nullptr);
    m.put(keys[5]);
    EXPECT_EQ(hashmap_get(&m.map, &keys[5]), &keys[5]);
}

TEST(Hashmap, PutOfExistingKeyKeepsOldData)
{
    KeyMap m;
    Key a{1, 1};
    int other;
    m.put(a);
    // Putting a key that already holds non-null data keeps the old data and returns it, not the
    // new pointer.
    EXPECT_EQ(hashmap_put(&m.map, &a, &other), &a);
    EXPECT_EQ(hashmap_get(&m.map, &a), &a);

    /* A key present with null data takes the new data. */
    Key b{2, 2};
    // A put with null data returns null, yet the entry is counted in the size.
    EXPECT_EQ(hashmap_put(&m.map, &b, nullptr), nullptr);
    EXPECT_EQ(hashmap_size(&m.map), 2u);
    EXPECT_EQ(hashmap_put(&m.map, &b, &other), &other);
    EXPECT_EQ(hashmap_get(&m.map, &b), &other);
    EXPECT_EQ(hashmap_size(&m.map), 2u);
}

TEST(Hashmap, CollidingKeysGrowAtProbeLimit)
{
    /* All keys share one home slot: the 17th exceeds the 16-slot probe limit
     * of a 32-slot table, which must grow although the load is low. */
    KeyMap m(10);
    std::vector<Key> keys(17);
    for (int i = 0; i < 17; i++) {
        keys[i] = {5, i};
        m.put(keys[i]);
    }
    // The table grows once, to 64 slots.
    EXPECT_EQ(m.map.table_size, 64u);
    for (auto &k : keys)
        EXPECT_EQ(hashmap_get(&m.map, &k), &k);
    // This absent key shares the crowded home, so the lookup must walk the whole chain and still
    // end at null.
    Key absent{5, 99};
    EXPECT_EQ(hashmap_get(&m.map, &absent), nullptr);
}

TEST(Hashmap, BackwardShiftRemoval)
{
    // Worked example "wrap middle": ids 0 to 3 land in slots 30, 31, 0 and 1; removing id 1 pulls
    // id 2 (home 30) back to 31 and id 3 (home 0) back to 0.
    const struct {
        const char *name;
        std::vector<uint32_t> homes; /* inserted in order, ids 0.. */
        int removed;
        std::vector<int> slots_after; /* slot of each id afterwards, -1 removed */
    } cases[] = {
        /* Chain 3,3,4,5 at slots 3..6: removing the head pulls all back. */
        {"chain", {3, 3, 4, 5}, 0, {-1, 3, 4, 5}},
        /* An entry at its home slot stays put. */
        {"home entry stays", {3, 3, 5}, 0, {-1, 3, 5}},
        /* Removing mid-chain shifts only what follows. */
        {"middle", {3, 3, 3, 6}, 1, {3, -1, 4, 6}},
        /* Chain wrapping past the end of a 32-slot table. */
        {"wrap", {31, 31, 0, 31}, 0, {-1, 31, 0, 1}},
        {"wrap middle", {30, 31, 30, 0}, 1, {30, -1, 31, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KeyMap m(10);
        std::vector<Key> keys;
        for (size_t i = 0; i < c.homes.size(); i++)
            keys.push_back({c.homes[i], (int)i});
        for (auto &k : keys)
            m.put(k);
        EXPECT_EQ(hashmap_remove(&m.map, &keys[c.removed]), &keys[c.removed]);
        // A second removal returns null, so the shift left no stale copy that still matches.
        EXPECT_EQ(hashmap_remove(&m.map, &keys[c.removed]), nullptr);
        for (size_t i = 0; i < keys.size(); i++) {
            EXPECT_EQ(m.slot_of(keys[i]), c.slots_after[i]) << "id " << i;
            if (c.slots_after[i] >= 0) {
                EXPECT_EQ(hashmap_get(&m.map, &keys[i]), &keys[i]) << "id " << i;
            }
        }
        EXPECT_EQ(hashmap_size(&m.map), keys.size() - 1);
    }
}

TEST(Hashmap, RandomOperationsAgreeWithStdMap)
{
    /* Few distinct homes give long, overlapping and wrapping chains. */
    KeyMap m(10);
    // The 13 homes are multiples of 2654435761 that wrap in 32 bits, so each home is shared by
    // about 31 keys.
    std::vector<Key> pool(400);
    for (int i = 0; i < 400; i++)
        pool[i] = {(uint32_t)(i % 13) * 2654435761u, i};
    std::map<int, bool> model;
    unsigned seed = 42;
    for (int step = 0; step < 20000; step++) {
        // The same linear congruential step as in the other tests; different bit ranges choose the
        // key and the operation, so every run replays the same sequence.
        seed = seed * 1103515245 + 12345;
        Key &k = pool[(seed >> 8) % pool.size()];
        switch ((seed >> 4) % 3) {
        case 0:
            // The data is the key itself, so put returns &k whether the key is new or already
            // present.
            ASSERT_EQ(hashmap_put(&m.map, &k, &k), &k);
            model[k.id] = true;
            break;
        case 1:
            // model.erase returns how many entries it removed, so &k is expected exactly when the
            // model held the id.
            ASSERT_EQ(hashmap_remove(&m.map, &k), model.erase(k.id) ? &k : nullptr) << step;
            break;
        default:
            ASSERT_EQ(hashmap_get(&m.map, &k), model.count(k.id) ? &k : nullptr) << step;
        }
        // The size is compared after every step, so a miscount is reported at the step that caused
        // it.
        ASSERT_EQ(hashmap_size(&m.map), model.size());
    }
    for (auto &k : pool)
        ASSERT_EQ(hashmap_get(&m.map, &k), model.count(k.id) ? &k : nullptr);
}

// seen is a multiset, so an entry visited twice shows a count of 2.
struct Visits {
    std::multiset<int> seen;
    std::set<int> remove; /* ids to remove when met */
    hashmap *map;
};

// The callback records each id and removes the entry being visited from inside the walk; returning
// 0 lets the walk continue.
int visit_and_remove(const void *key, void *, void *arg)
{
    Visits *v = (Visits *)arg;
    int id = ((const Key *)key)->id;
    v->seen.insert(id);
    if (v->remove.count(id))
        hashmap_remove(v->map, key);
    return 0;
}

TEST(Hashmap, ForeachWithRemovalMeetsEveryEntryOnce)
{
    const struct {
        const char *name;
        std::vector<uint32_t> homes;
        std::set<int> remove;
    } cases[] = {
        {"remove all in a chain", {3, 3, 3, 4, 9}, {0, 1, 2, 3, 4}},
        {"remove head, keep shifted", {3, 3, 4}, {0}},
        /* A chain wrapping the table end: entries at slots 0 and 1 belong to
         * it and must neither be skipped nor met twice. */
        {"wrapping chain", {30, 31, 31, 30, 0}, {0, 1, 2, 3, 4}},
        {"wrapping chain, remove some", {30, 31, 31, 30, 0, 1}, {0, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KeyMap m(10);
        std::vector<Key> keys;
        for (size_t i = 0; i < c.homes.size(); i++)
            keys.push_back({c.homes[i], (int)i});
        for (auto &k : keys)
            m.put(k);
        // Visits carries the map pointer so the callback can remove entries through it.
        Visits v{{}, c.remove, &m.map};
        EXPECT_EQ(hashmap_foreach(&m.map, visit_and_remove, &v), 0);
        for (size_t i = 0; i < keys.size(); i++) {
            // A count of exactly 1 catches both a skipped entry (0) and a repeated one (2).
            EXPECT_EQ(v.seen.count((int)i), 1u) << "id " << i;
            EXPECT_EQ(hashmap_get(&m.map, &keys[i]) != nullptr, !c.remove.count((int)i)) << "id " << i;
        }
        EXPECT_EQ(hashmap_size(&m.map), keys.size() - c.remove.size());
    }
}

// Homes 1, 2 and 3 sit in slots 1 to 3 and are met in slot order, so id 2 is the second call;
// foreach returns 0 even though this callback returned 7.
int stop_at_two(const void *key, void *, void *arg)
{
    ++*(int *)arg;
    return ((const Key *)key)->id == 2 ? 7 : 0;
}

// A negative callback result ends the walk, and foreach returns it unchanged.
int fail_at_two(const void *key, void *, void *arg)
{
    ++*(int *)arg;
    return ((const Key *)key)->id == 2 ? -3 : 0;
}

struct RemoveOther {
    hashmap *map;
    Key *victim;
};

// Every call removes the same victim, so only the first call changes the map.
int remove_other(const void *, void *, void *arg)
{
    RemoveOther *r = (RemoveOther *)arg;
    hashmap_remove(r->map, r->victim);
    return 0;
}

TEST(Hashmap, ForeachResults)
{
    KeyMap m(10);
    Key keys[] = {{1, 1}, {2, 2}, {3, 3}};
    for (auto &k : keys)
        m.put(k);
    int calls = 0;
    EXPECT_EQ(hashmap_foreach(&m.map, stop_at_two, &calls), 0);
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_EQ(hashmap_foreach(&m.map, fail_at_two, &calls), -3);
    EXPECT_EQ(calls, 2);

    // The victim is id 3, which the walk has not yet reached when the first callback removes it.
    RemoveOther r{&m.map, &keys[2]};
    EXPECT_EQ(hashmap_foreach(&m.map, remove_other, &r), -1) << "removing another entry changes the count";
}

TEST(Hashmap, IterRemoveDoesNotSkipShiftedEntries)
{
    KeyMap m(10);
    // Ids 0 to 2 fill slots 3 to 5 and id 3 (home 4) lands in slot 6, so each head removal shifts
    // the chain back; id 4 sits apart in slot 10.
    std::vector<Key> keys = {{3, 0}, {3, 1}, {3, 2}, {4, 3}, {10, 4}};
    for (auto &k : keys)
        m.put(k);
    std::set<int> seen;
    for (hashmap_entry *e = hashmap_iter(&m.map); e;) {
        seen.insert(((const Key *)hashmap_iter_get_key(e))->id);
        // iter_remove returns the next entry to visit, which after a backward shift is the same
        // slot, now holding the shifted entry.
        e = hashmap_iter_remove(&m.map, e);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(hashmap_size(&m.map), 0u);
    EXPECT_EQ(hashmap_iter(&m.map), nullptr);
}

TEST(Hashmap, StringKeysWithOwnedCopies)
{
    hashmap m;
    ASSERT_EQ(hashmap_init(&m, hashmap_hash_string, hashmap_compare_string, 0), 0);
    // With these functions the map stores its own copy of each key on put and releases it when the
    // entry leaves.
    hashmap_set_key_alloc_funcs(&m, hashmap_alloc_key_string, hashmap_free_key_string);
    int one = 1, two = 2;
    char buf[32];
    strcpy(buf, "alpha");
    EXPECT_EQ(hashmap_put(&m, buf, &one), &one);
    strcpy(buf, "beta");
    EXPECT_EQ(hashmap_put(&m, buf, &two), &two);
    strcpy(buf, "scratch"); /* the map holds its own copies */
    EXPECT_EQ(hashmap_get(&m, "alpha"), &one);
    EXPECT_EQ(hashmap_get(&m, "beta"), &two);
    EXPECT_EQ(hashmap_remove(&m, "alpha"), &one); /* frees the copy */
    EXPECT_EQ(hashmap_get(&m, "alpha"), nullptr);
    // Clear drops every entry, but the map stays usable, as the put after it shows.
    hashmap_clear(&m);
    EXPECT_EQ(hashmap_size(&m), 0u);
    EXPECT_EQ(hashmap_put(&m, "gamma", &one), &one);
    hashmap_destroy(&m); /* the sanitizer reports any copy left behind */
    // Destroy leaves table null.
    EXPECT_EQ(m.table, nullptr);
}

TEST(Hashmap, StringHashIsOneAtATimeOverSignedBytes)
{
    const struct {
        const char *text;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 0xca2e9442u},
        {"The quick brown fox jumps over the lazy dog", 0x519e91f5u},
        {"\xe9t\xe9", 0x8c711b75u}, /* bytes above 127 count as negative */
    };
    // The expected values pin the hash exactly, and the empty string hashes to 0.
    for (const auto &c : cases)
        EXPECT_EQ(hashmap_hash_string(c.text), c.hash) << c.text;
}

// Generates text_int_hashmap_* wrappers, typed for char keys and int data, over the generic map.
HASHMAP_FUNCS(text_int, char, int)

int sum_values(const char *, int *data, void *arg)
{
    *(int *)arg += *data;
    return 0;
}

TEST(Hashmap, TypedWrappers)
{
    hashmap m;
    ASSERT_EQ(hashmap_init(&m, hashmap_hash_string, hashmap_compare_string, 4), 0);
    int a = 5, b = 7, c = 9;
    EXPECT_EQ(text_int_hashmap_put(&m, "a", &a), &a);
    EXPECT_EQ(text_int_hashmap_put(&m, "b", &b), &b);
    EXPECT_EQ(text_int_hashmap_get(&m, "b"), &b);
    hashmap_entry *e = hashmap_iter(&m);
    ASSERT_NE(e, nullptr);
    const char *key = text_int_hashmap_iter_get_key(e);
    text_int_hashmap_iter_set_data(e, &c);
    EXPECT_EQ(text_int_hashmap_iter_get_data(e), &c);
    EXPECT_EQ(text_int_hashmap_get(&m, key), &c);
    int sum = 0;
    EXPECT_EQ(text_int_hashmap_foreach(&m, sum_values, &sum), 0);
    // Iteration order is not fixed, so the expected sum depends on which key the first entry held:
    // that key's data became c, and the other key keeps its own.
    EXPECT_EQ(sum, c + (key[0] == 'a' ? b : a));
    EXPECT_EQ(text_int_hashmap_remove(&m, "a"), strcmp(key, "a") == 0 ? &c : &a);
    hashmap_destroy(&m);
}

TEST(HashmapDeathTest, MissingMapOrKeyStopsTheProcess)
{
    hashmap m;
    ASSERT_EQ(hashmap_init(&m, hashmap_hash_string, hashmap_compare_string, 0), 0);
    // Each call must abort with an assertion message naming the failed check, where NULL appears
    // in its expanded form ((void *)0).
    EXPECT_DEATH(hashmap_put(nullptr, "k", nullptr), "map != \\(\\(void \\*\\)0\\)");
    EXPECT_DEATH(hashmap_get(nullptr, "k"), "map != \\(\\(void \\*\\)0\\)");
    EXPECT_DEATH(hashmap_put(&m, nullptr, nullptr), "key != \\(\\(void \\*\\)0\\)");
    EXPECT_DEATH(hashmap_get(&m, nullptr), "key != \\(\\(void \\*\\)0\\)");
    EXPECT_DEATH(hashmap_remove(&m, nullptr), "key != \\(\\(void \\*\\)0\\)");
    EXPECT_DEATH(hashmap_init(&m, nullptr, hashmap_compare_string, 0), "hash_func != \\(\\(void \\*\\)0\\)");
    // For a null map, size only has to fail with a message that names the function.
    EXPECT_DEATH(hashmap_size(nullptr), "hashmap_size");
    hashmap_destroy(&m);
}

} // namespace
