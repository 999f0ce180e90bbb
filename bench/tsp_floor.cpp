// The native floor of the compile benchmark: the term map of the travelling
// salesman objective sum_{i,j,t} d[i][j] * x[i][t] * x[j][(t+1) % n], built
// directly by a C++ loop with no model, no plan and no interpreter.
//
// Two maps are timed:
//   poly  - the package's own TermMap / Monomial / Num (src/native/poly), the
//           containers the substitution fills, so that the ratio of
//           compile_model to this floor is the cost of the engine around them;
//   plain - a minimal insertion-ordered open-addressing map (two int64 per key,
//           double coefficients), the limit of any term map at all.
//
// Usage: tsp_floor n [n ...]; prints one line per n:
//   n products terms poly_seconds plain_seconds
#include "poly/poly.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct PlainMap {
    struct Entry {
        std::int64_t a, b;
        double coeff;
    };
    std::vector<Entry> entries;
    std::vector<std::uint32_t> slots{std::vector<std::uint32_t>(16, 0)};

    static std::size_t hash(std::int64_t a, std::int64_t b) {
        return zt::mix_bits(zt::mix_bits(static_cast<std::uint64_t>(a)) ^ static_cast<std::uint64_t>(b));
    }
    void grow() {
        slots.assign(slots.size() * 2, 0);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::size_t s = hash(entries[i].a, entries[i].b) & mask;
            while (slots[s]) s = (s + 1) & mask;
            slots[s] = static_cast<std::uint32_t>(i + 1);
        }
    }
    void add(std::int64_t a, std::int64_t b, double coeff) {
        if (a > b) std::swap(a, b);
        const std::size_t mask = slots.size() - 1;
        std::size_t s = hash(a, b) & mask;
        for (; slots[s]; s = (s + 1) & mask) {
            Entry& e = entries[slots[s] - 1];
            if (e.a == a && e.b == b) {
                e.coeff += coeff;
                return;
            }
        }
        entries.push_back({a, b, coeff});
        slots[s] = static_cast<std::uint32_t>(entries.size());
        if (entries.size() * 2 > slots.size()) grow();
    }
};

template <class Fn>
double best_of(int runs, Fn fn) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int a = 1; a < argc; ++a) {
        const std::int64_t n = std::atoll(argv[a]);
        if (n < 3) {
            std::fprintf(stderr, "n must be 3 or more\n");
            return 2;
        }
        std::vector<double> d(static_cast<std::size_t>(n * n));
        for (double& v : d) v = uniform(rng);
        auto var = [n](std::int64_t city, std::int64_t time) { return city * n + time; };
        const int runs = n <= 50 ? 5 : 3;
        std::size_t terms = 0;
        const double poly_s = best_of(runs, [&] {
            zt::TermMap map;
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = 0; j < n; ++j)
                    for (std::int64_t t = 0; t < n; ++t) {
                        const std::int64_t key[2] = {var(i, t), var(j, (t + 1) % n)};
                        map.add(zt::Monomial(key, 2), zt::Num::of_float(d[i * n + j]));
                    }
            terms = map.size();
        });
        const double plain_s = best_of(runs, [&] {
            PlainMap map;
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = 0; j < n; ++j)
                    for (std::int64_t t = 0; t < n; ++t) map.add(var(i, t), var(j, (t + 1) % n), d[i * n + j]);
            if (map.entries.size() != terms) std::abort();
        });
        std::printf("%lld %lld %zu %.6f %.6f\n", static_cast<long long>(n), static_cast<long long>(n * n * n), terms,
                    poly_s, plain_s);
    }
    return 0;
}
