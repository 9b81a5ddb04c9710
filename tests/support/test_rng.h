/* test_rng: the seeded generator of the randomized robustness tests, so a
 * failing input can be reproduced from its seed. */
#pragma once

#include <cstddef>
#include <random>
#include <string>

struct Rng {
    std::mt19937 g;
    explicit Rng(unsigned seed) : g(seed) {}
    size_t below(size_t n) { return n ? g() % n : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T, size_t N> const T &pick(const T (&a)[N]) { return a[below(N)]; }
    /* n random bytes; without nul_ok none of them is 0. */
    std::string bytes(size_t n, bool nul_ok)
    {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += (char)(nul_ok ? below(256) : 1 + below(255));
        return s;
    }
};
