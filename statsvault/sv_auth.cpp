/* sv_auth: Argon2id password hashes, remembered sign-ins, failure counts. */
#include "statsvault/sv_auth.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace
{

/* Costs of new hashes: 2 passes over 19 MiB, about 30 ms on a small server. */
const unsigned long long k_ops = 2;
// 19u << 20 is 19 × 1,048,576 = 19,922,944 bytes, the memory limit given to crypto_pwhash_str for
// every new hash and for the decoy.
const size_t k_mem = 19u << 20;
/* Remembered sign-ins: folders, and passwords per folder (an old and a new
 * one while cameras change over). */
const size_t k_folders_cap = 20000;
// When a folder already holds this many digests, remember drops the oldest before adding the new
// one.
const size_t k_per_folder = 4;
/* Failure counters kept at most; beyond it, counters that have run dry go. */
const size_t k_counters_cap = 50000;

using digest = std::array<unsigned char, 32>;

// A leaky bucket: each failure adds 1, and level drains by one every every_s seconds, computed
// lazily when it is next read.
struct bucket {
    double level = 0; /* failures not yet forgotten */
    int64_t at = 0;   /* when level was last brought up to date */
};

// Guards g_remembered, g_failures, g_limits and the start-up work of sv_auth_init; g_hash_runs is
// atomic because it is bumped outside the lock.
std::mutex g_lock;
std::map<std::string, std::deque<digest>> g_remembered;
// Keys are "c:" plus the client address or "f:" plus the folder name; count_failure tells the two
// apart by the first character to pick the drain rate.
std::map<std::string, bucket> g_failures;
sv_auth_limits g_limits;
// A random key drawn each time the process starts, so digests can only be matched within this
// process.
unsigned char g_key[crypto_generichash_KEYBYTES];
char g_decoy[crypto_pwhash_STRBYTES];
bool g_ready;
std::atomic<unsigned long> g_hash_runs;

// Feeds n as 8 bytes, least significant first, so ("ab", "c") and ("a", "bc") hash differently;
// the password goes last and needs no length.
void add_length(crypto_generichash_state *st, size_t n)
{
    unsigned char len[8];
    for (int i = 0; i < 8; i++)
        len[i] = (unsigned char)(n >> (8 * i));
    crypto_generichash_update(st, len, sizeof len);
}

digest sign_in_digest(const std::string &folder, const std::string &stored, std::string_view password)
{
    digest d;
    crypto_generichash_state st;
    crypto_generichash_init(&st, g_key, sizeof g_key, d.size());
    add_length(&st, folder.size());
    crypto_generichash_update(&st, (const unsigned char *)folder.data(), folder.size());
    add_length(&st, stored.size());
    crypto_generichash_update(&st, (const unsigned char *)stored.data(), stored.size());
    crypto_generichash_update(&st, (const unsigned char *)password.data(), password.size());
    crypto_generichash_final(&st, d.data(), d.size());
    return d;
}

/* Under g_lock. */
bool remembered(const std::string &folder, const digest &d)
{
    // No remembered digests for this folder at all is a plain miss.
    auto it = g_remembered.find(folder);
    if (it == g_remembered.end())
        return false;
    bool found = false;
    // The loop never stops early and uses sodium_memcmp, so the time taken does not show which
    // entry, if any, matched.
    for (const digest &known : it->second)
        found |= sodium_memcmp(known.data(), d.data(), d.size()) == 0;
    return found;
}

/* Under g_lock. */
void remember(const std::string &folder, const digest &d)
{
    // At the cap, a folder not yet present clears the whole map rather than evicting one folder;
    // every folder then pays the full hash once more.
    if (g_remembered.size() >= k_folders_cap && !g_remembered.count(folder))
        g_remembered.clear();
    std::deque<digest> &list = g_remembered[folder];
    if (list.size() >= k_per_folder)
        list.pop_front();
    list.push_back(d);
}

/* The bucket's level at now. Under g_lock. */
double level(bucket &b, int64_t now, double every_s)
{
    // The level only drains forward in time; if now is not past b.at, it is left alone. Example:
    // level 5, every_s 6, 15 s later gives 5 − 2.5 = 2.5.
    if (now > b.at) {
        b.level -= (double)(now - b.at) / every_s;
        if (b.level < 0)
            b.level = 0;
        b.at = now;
    }
    return b.level;
}

// A key with no bucket has no failures; with the default client_burst 10, a client whose level has
// reached 10 is refused.
bool over(const std::string &key, int64_t now, double burst, double every_s)
{
    auto it = g_failures.find(key);
    return it != g_failures.end() && level(it->second, now, every_s) >= burst;
}

void count_failure(const std::string &key, int64_t now, double every_s)
{
    // Before adding a new key at the cap, every counter whose level has drained below 1 is erased,
    // each drained at its own kind's rate.
    if (g_failures.size() >= k_counters_cap && !g_failures.count(key)) {
        for (auto it = g_failures.begin(); it != g_failures.end();) {
            double every = it->first[0] == 'c' ? g_limits.client_every_s : g_limits.folder_every_s;
            it = level(it->second, now, every) < 1 ? g_failures.erase(it) : std::next(it);
        }
        /* Every counter is busy: the client's own counter still holds. */
        if (g_failures.size() >= k_counters_cap)
            return;
    }
    bucket &b = g_failures[key];
    // A fresh bucket starts its clock now, so the level() call below drains nothing from it.
    if (b.at == 0)
        b.at = now;
    level(b, now, every_s);
    b.level += 1;
}

} // namespace

// The lock is held throughout, so concurrent first callers wait, and later calls return at once.
int sv_auth_init(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_ready)
        return 0;
    if (sodium_init() < 0)
        return 1;
    randombytes_buf(g_key, sizeof g_key);
    /* The decoy: a hash of a random password, of the costs of new hashes. */
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    // A failed hash leaves g_ready false, so the next call tries the whole set-up again.
    if (crypto_pwhash_str(g_decoy, (const char *)secret, sizeof secret, k_ops, k_mem) != 0)
        return 1;
    g_ready = true;
    return 0;
}

// Runs sv_auth_init itself, so it works even when no one called it at start.
std::string sv_auth_hash(std::string_view password)
{
    if (sv_auth_init() != 0)
        return "";
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), k_ops, k_mem) != 0)
        return "";
    return out;
}

// The remembered check and the throttle check share one locked step; the lock is then released for
// the slow hash and taken again to record the outcome.
int sv_auth_sign_in(const std::string &folder, const std::string *stored, std::string_view password,
                    const std::string &client, int64_t now)
{
    if (sv_auth_init() != 0)
        return SV_AUTH_WRONG;
    // A missing, empty or over-long stored text cannot be a valid hash string and is handled like
    // an unknown folder.
    bool usable = stored && !stored->empty() && stored->size() < crypto_pwhash_STRBYTES;
    digest d = sign_in_digest(folder, usable ? *stored : std::string(), password);
    const std::string client_key = "c:" + client, folder_key = "f:" + folder;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Checked before the throttle, so a remembered sign-in passes even while its client or
        // folder is over the limit.
        if (usable && remembered(folder, d))
            return SV_AUTH_OK;
        if (over(client_key, now, g_limits.client_burst, g_limits.client_every_s) ||
            over(folder_key, now, g_limits.folder_burst, g_limits.folder_every_s))
            return SV_AUTH_THROTTLED;
    }
    /* The same work whether the folder exists or not. */
    g_hash_runs++;
    // Runs without g_lock so other sign-ins are not held up; an unusable stored text is checked
    // against the decoy instead.
    bool right = crypto_pwhash_str_verify(usable ? stored->c_str() : g_decoy, password.data(), password.size()) ==
                 0;
    std::lock_guard<std::mutex> hold(g_lock);
    // A password that happens to match the decoy still counts as a failure, because usable is
    // false.
    if (right && usable) {
        remember(folder, d);
        return SV_AUTH_OK;
    }
    // Each failure is charged to both the client and the folder.
    count_failure(client_key, now, g_limits.client_every_s);
    count_failure(folder_key, now, g_limits.folder_every_s);
    return SV_AUTH_WRONG;
}

void sv_auth_set_limits(const sv_auth_limits &limits)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // Buckets keep their levels; the new bursts and rates apply from the next check.
    g_limits = limits;
}

unsigned long sv_auth_hash_runs(void)
{
    return g_hash_runs.load();
}

void sv_auth_forget(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_remembered.clear();
    g_failures.clear();
    g_limits = sv_auth_limits();
}
