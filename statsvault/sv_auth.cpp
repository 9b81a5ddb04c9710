/* sv_auth: Argon2id password hashes and the per-process memory of matches. */
#include "statsvault/sv_auth.h"

#include <sodium.h>

#include <array>
#include <mutex>
#include <set>

namespace
{

/* Costs of new hashes: 2 passes over 19 MiB, about 30 ms on a small server. */
const unsigned long long k_ops = 2;
const size_t k_mem = 19u << 20;
const size_t k_memory_cap = 20000;

using digest = std::array<unsigned char, 32>;

std::mutex g_lock;
std::set<digest> g_matches;
unsigned char g_key[crypto_generichash_KEYBYTES];
bool g_ready;

digest pair_digest(const std::string &stored, std::string_view password)
{
    digest d;
    crypto_generichash_state st;
    crypto_generichash_init(&st, g_key, sizeof g_key, d.size());
    unsigned char len[8];
    for (int i = 0; i < 8; i++)
        len[i] = (unsigned char)(stored.size() >> (8 * i));
    crypto_generichash_update(&st, len, sizeof len);
    crypto_generichash_update(&st, (const unsigned char *)stored.data(), stored.size());
    crypto_generichash_update(&st, (const unsigned char *)password.data(), password.size());
    crypto_generichash_final(&st, d.data(), d.size());
    return d;
}

} // namespace

int sv_auth_init(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_ready)
        return 0;
    if (sodium_init() < 0)
        return 1;
    randombytes_buf(g_key, sizeof g_key);
    g_ready = true;
    return 0;
}

std::string sv_auth_hash(std::string_view password)
{
    if (sv_auth_init() != 0)
        return "";
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), k_ops, k_mem) != 0)
        return "";
    return out;
}

int sv_auth_verify(const std::string &stored, std::string_view password)
{
    if (sv_auth_init() != 0 || stored.empty() || stored.size() >= crypto_pwhash_STRBYTES)
        return 0;
    digest d = pair_digest(stored, password);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_matches.count(d))
            return 1;
    }
    if (crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) != 0)
        return 0;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_matches.size() >= k_memory_cap)
        g_matches.clear();
    g_matches.insert(d);
    return 1;
}

void sv_auth_forget(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_matches.clear();
}
