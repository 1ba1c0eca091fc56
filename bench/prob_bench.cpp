// Costs of the probability solvers on the arguments the split tests and the
// pruning pass give them, next to std::lgamma as the unit of comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "prob/prob.h"

namespace {

struct ChiArgs {
    double x, df;
};
struct FArgs {
    double x, df1, df2;
};
struct BetaArgs {
    double e, n;
};

// Degrees of freedom 1 to 49, statistics from the centre out to log p of
// about -700.
std::vector<ChiArgs> chisq_args() {
    std::vector<ChiArgs> v;
    for (int df = 1; df <= 49; ++df) {
        // A chi-square variable has mean df and variance 2 df, so with df = 8 the step sd is 4 and
        // the first three statistics are 8, 16 and 32. Seven statistics for each of 49 df values
        // give 343 pairs.
        const double sd = std::sqrt(2.0 * df);
        for (double x : {df + 0.0, df + 2.0 * sd, df + 6.0 * sd, 100.0, 300.0, 700.0, 1400.0}) v.push_back({x, double(df)});
    }
    return v;
}

// Crosses the 25 odd df1 values from 1 to 49 with four df2 values and six statistics, 600 triples
// in all, from just below 1 to far into the upper tail.
std::vector<FArgs> f_args() {
    std::vector<FArgs> v;
    for (int df1 = 1; df1 <= 49; df1 += 2) {
        for (double df2 : {10.0, 100.0, 1000.0, 1e5}) {
            for (double x : {0.8, 1.0, 2.0, 5.0, 20.0, 100.0}) v.push_back({x, double(df1), df2});
        }
    }
    return v;
}

std::vector<BetaArgs> beta_args() {
    std::vector<BetaArgs> v;
    for (double n : {5.0, 20.0, 100.0, 1000.0, 1e4, 1e5}) {
        for (double e : {0.0, 0.5, 1.0, 3.0, 10.0, 50.0, 200.0}) {
            // Keeps the second beta parameter, n - e, above zero: n = 5 takes e = 0, 0.5, 1 and 3
            // and drops 10, 50 and 200. Of the 42 pairs, 36 remain.
            if (e < n) v.push_back({e, n});
        }
    }
    return v;
}

void BM_std_lgamma(benchmark::State& state) {
    const auto args = chisq_args();
    std::size_t i = 0;
    for (auto _ : state) {
        // Averages the unit cost over the whole chi-square list, with lgamma arguments from 1.5 (x
        // = 1, df = 1) to 749 (x = 1400, df = 49).
        benchmark::DoNotOptimize(std::lgamma(args[i].x * 0.5 + args[i].df));
        if (++i == args.size()) i = 0;
    }
}
BENCHMARK(BM_std_lgamma);

void BM_chisq_tails(benchmark::State& state) {
    const auto args = chisq_args();
    std::size_t i = 0;
    for (auto _ : state) {
        // Built anew in the timed loop so that no solve sees an earlier answer; zeroing it counts
        // in the measured time.
        gx::ChiSquareProblem b{};
        b.x = args[i].x;
        b.df = args[i].df;
        b.flags = gx::PROB_TAILS;
        benchmark::DoNotOptimize(gx::chisq_solve(&b));
        benchmark::DoNotOptimize(b.log_upper);
        if (++i == args.size()) i = 0;
    }
}
BENCHMARK(BM_chisq_tails);

void BM_fdist_tails(benchmark::State& state) {
    const auto args = f_args();
    std::size_t i = 0;
    for (auto _ : state) {
        gx::FProblem b{};
        b.x = args[i].x;
        b.df1 = args[i].df1;
        b.df2 = args[i].df2;
        b.flags = gx::PROB_TAILS;
        benchmark::DoNotOptimize(gx::fdist_solve(&b));
        benchmark::DoNotOptimize(b.log_upper);
        if (++i == args.size()) i = 0;
    }
}
BENCHMARK(BM_fdist_tails);

// The pruning call: x with P(Beta(e + 1, n - e) > x) = 0.25.
void BM_beta_pessimistic(benchmark::State& state) {
    const auto args = beta_args();
    std::size_t i = 0;
    for (auto _ : state) {
        gx::BetaProblem b{};
        b.q = 0.25;
        // For example, e = 3 and n = 20 ask for a quantile of Beta(4, 17).
        b.a = args[i].e + 1.0;
        b.b = args[i].n - args[i].e;
        b.tol = 1e-12;
        b.flags = gx::PROB_FROM_UPPER;
        benchmark::DoNotOptimize(gx::beta_solve(&b));
        benchmark::DoNotOptimize(b.x);
        if (++i == args.size()) i = 0;
    }
}
BENCHMARK(BM_beta_pessimistic);

}  // namespace
