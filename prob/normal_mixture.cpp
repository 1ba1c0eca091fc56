// A mixture of normal laws over caller-owned arrays: its log tails and log
// density at a point, and the point of a given tail probability.
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>

#include "prob/prob.h"

namespace gx {

namespace {

constexpr double kLogFloor = -9007199254740992.0;  // -2^53, the empty log sum
constexpr double kMinDeviation = 1.053671212772351e-08;

struct Arrays {
    std::span<double> w, mu, sd;
};

// Normalises the weights once; false (nothing changed) for a negative or
// NaN weight or deviation, or a weight sum that is not positive.
bool prepare_weights(Arrays a) noexcept {
    double largest = 0.0;
    for (std::size_t i = 0; i < a.w.size(); ++i) {
        if (!(a.w[i] >= 0.0) || !(a.sd[i] >= 0.0) || std::isnan(a.mu[i])) return false;
        largest = std::fmax(largest, a.w[i]);
    }
    const bool rescale = largest >= kDoubleMax / static_cast<double>(a.w.size());
    double sum = 0.0;
    for (double w : a.w) sum += rescale ? w / largest : w;
    if (!(sum > 0.0) || !std::isfinite(sum)) return false;
    for (double& w : a.w) {
        if (rescale) w /= largest;
        w /= sum;
    }
    return true;
}

// Shell sort by mean with halving gaps; weights and deviations move along.
void sort_by_mean(Arrays a) noexcept {
    const std::size_t n = a.mu.size();
    for (std::size_t gap = n / 2; gap > 0; gap /= 2) {
        for (std::size_t i = gap; i < n; ++i) {
            for (std::size_t j = i; j >= gap && a.mu[j - gap] > a.mu[j]; j -= gap) {
                std::swap(a.mu[j - gap], a.mu[j]);
                std::swap(a.w[j - gap], a.w[j]);
                std::swap(a.sd[j - gap], a.sd[j]);
            }
        }
    }
}

struct Tails {
    double lower, upper, density;
};

// The mixture's log tails and log density at x; false when a Mills ratio failed.
bool evaluate(Arrays a, double x, Tails* t) noexcept {
    t->lower = t->upper = t->density = kLogFloor;
    for (std::size_t i = 0; i < a.w.size(); ++i) {
        if (!(a.w[i] > 0.0)) continue;
        const double sd = std::fmax(a.sd[i], kMinDeviation);
        double lo = 0.0, up = 0.0, dens = 0.0;
        if (normal_log_tails((x - a.mu[i]) / sd, &lo, &up, &dens) != 0) return false;
        const double lw = std::log(a.w[i]);
        t->lower = log_add(t->lower, lw + lo);
        t->upper = log_add(t->upper, lw + up);
        t->density = log_add(t->density, lw + dens - std::log(sd));
    }
    t->lower = std::fmin(t->lower, 0.0);
    t->upper = std::fmin(t->upper, 0.0);
    return true;
}

// The point whose lower tail (from_lower) or upper tail equals target:
// a bracket from the component means, then Newton steps on the matched log
// tail, a step that leaves the bracket replaced by bisection.
std::int32_t invert(Arrays a, bool from_lower, double target, double* x_out) noexcept {
    const double log_target = std::log(target);
    Tails t{};
    // g(x) rises with x and is 0 at the answer.
    auto g_at = [&](double x, double* g, double* slope) -> bool {
        if (!evaluate(a, x, &t)) return false;
        if (from_lower) {
            *g = t.lower - log_target;
            *slope = std::exp(t.density - t.lower);
        } else {
            *g = log_target - t.upper;
            *slope = std::exp(t.density - t.upper);
        }
        return true;
    };
    const std::size_t n = a.mu.size();
    double g = 0.0, slope = 0.0;
    double lo = 0.0, hi = 0.0, g_lo = 0.0, g_hi = 0.0;
    bool have_lo = false, have_hi = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(a.w[i] > 0.0)) continue;
        if (!g_at(a.mu[i], &g, &slope)) return 1;
        if (g == 0.0) {
            *x_out = a.mu[i];
            return 0;
        }
        if (g < 0.0) {
            lo = a.mu[i];
            g_lo = g;
            have_lo = true;
        } else {
            hi = a.mu[i];
            g_hi = g;
            have_hi = true;
            break;
        }
    }
    if (!have_lo && !have_hi) return 1;
    // A target before the first mean or beyond the last: widen from that
    // component by its quantile, then by growing steps of its deviation.
    const double z = normal_quantile(from_lower ? target : 1.0 - target);
    double sd = kMinDeviation;
    for (double d : a.sd) sd = std::fmax(sd, d);
    for (std::size_t i = 0; !have_lo || !have_hi; ++i) {
        if (i >= 64) return 1;
        const std::size_t k = have_lo ? n - 1 : 0;
        const double step = sd * (std::fabs(z) + 5.0) * std::ldexp(1.0, static_cast<int>(i));
        const double x = have_lo ? a.mu[k] + step : a.mu[k] - step;
        if (!g_at(x, &g, &slope)) return 1;
        if (g == 0.0) {
            *x_out = x;
            return 0;
        }
        if (g < 0.0 && (!have_lo || x > lo)) {
            lo = x;
            g_lo = g;
            have_lo = true;
        } else if (g > 0.0 && (!have_hi || x < hi)) {
            hi = x;
            g_hi = g;
            have_hi = true;
        }
    }
    double x = std::fabs(g_lo) < std::fabs(g_hi) ? lo : hi;
    if (!g_at(x, &g, &slope)) return 1;
    for (int it = 0; it < 200; ++it) {
        if (std::fabs(g) <= 1e-13) break;
        double next = slope > 0.0 ? x - g / slope : 0.5 * (lo + hi);
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        const double moved = std::fabs(next - x);
        x = next;
        if (!g_at(x, &g, &slope)) return 1;
        if (g < 0.0) {
            lo = x;
        } else {
            hi = x;
        }
        if (moved <= 1e-15 * std::fmax(std::fabs(x), 1e-3) || hi - lo <= 1e-15 * std::fmax(std::fabs(x), 1e-3)) {
            break;
        }
    }
    *x_out = x;
    // The answer must meet the tolerance on the distribution function.
    return std::fabs(g) <= 1e-5 ? 0 : 1;
}

}  // namespace

std::int32_t normal_mixture_solve(NormalMixtureProblem* p) noexcept {
    if (p == nullptr || p->count < 1 || p->weights == nullptr || p->means == nullptr || p->deviations == nullptr) {
        return 1;
    }
    const std::size_t n = static_cast<std::size_t>(p->count);
    const Arrays a{{p->weights, n}, {p->means, n}, {p->deviations, n}};
    const bool inverse = p->mode == MIXTURE_FROM_UPPER || p->mode == MIXTURE_FROM_LOWER;
    if (inverse) {
        const double target = p->mode == MIXTURE_FROM_LOWER ? p->target_lower : p->target_upper;
        if (!(target > 0.0) || !(target < 1.0)) return 1;
    } else if (!std::isfinite(p->x)) {
        return 1;
    }
    if (!(p->flags & MIXTURE_PREPARED)) {
        if (!prepare_weights(a)) return 1;
        p->flags |= MIXTURE_PREPARED;
    }
    if (!inverse) {
        Tails t{};
        if (!evaluate(a, p->x, &t)) {
            p->log_lower = p->log_upper = p->log_density = missing_value();
            return 1;
        }
        p->log_lower = t.lower;
        p->log_upper = t.upper;
        p->log_density = t.density;
        return 0;
    }
    sort_by_mean(a);
    const bool from_lower = p->mode == MIXTURE_FROM_LOWER;
    double x = 0.0;
    if (invert(a, from_lower, from_lower ? p->target_lower : p->target_upper, &x) != 0) return 1;
    p->x = x;
    return 0;
}

}  // namespace gx
