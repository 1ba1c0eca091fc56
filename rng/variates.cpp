// The twenty distributions of a stream, built only from the stream's uniform
// numbers, with parameter-keyed set-up caches; and rng_stream_open.
#include <cmath>

#include "frame/util/missing.h"
#include "prob/elementary.h"
#include "rng/stream.h"

namespace gx {
namespace {

// Each one-value method screens its parameters, answers kMissing for those it refuses, and turns
// uniforms from the stream's generator into one variate by inversion, rejection or a
// transformation. Several share a core: chi-square, Erlang, negative binomial and t draw through
// the gamma code, F through the beta code, lognormal and t through the normal code. Set-up
// constants and a spare normal live in the stream, so draws change it and concurrent use needs
// outside locking. rng_stream_open initialises the stream and then connects these methods, and
// their array forms, to its slots.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLog4 = 1.3862943611198906;
constexpr double kExpMinusHalf = 0.606530659712633;
// The cumulative searches stop at this value just under 1, because a rounded sum may never reach a
// uniform that lies very close to 1.
constexpr double kCumLimit = 0.9999999999999999;
constexpr double kTinyTerm = 1.110223024625157e-16;
constexpr double kBinomialUnderflow = 2.2250738585072018e-307;
constexpr double kBetaHuge = 1.7976931348623157e308;
constexpr double kBetaTiny = 2.225073858507202e-308;

double draw(RngStream* s) { return s->uniform(s->state); }

bool bad(double x) { return std::isnan(x); }  // also the missing values

// ---- normal ----

double normal(RngStream* s) {
  NormalCache& c = s->normal_cache;
  // Values are made in pairs, so every second call returns the saved one and draws no uniforms.
  if (c.have_second != 0) {
    c.have_second = 0;
    return c.second;
  }
  double v1 = 0.0;
  double v2 = 0.0;
  double sum = 0.0;
  // Polar method: a point is drawn in the square from -1 to 1 until it falls inside the unit
  // circle. The origin is rejected too, since the logarithm and the division below need a positive
  // sum. With u1 = 0.75 and u2 = 0.5, v1 is 0.5, v2 is 0, sum is 0.25, f is about 3.330 and the
  // result about 1.665.
  do {
    const double u1 = draw(s);
    const double u2 = draw(s);
    v1 = (u1 - 1.0) + u1;
    v2 = (u2 - 1.0) + u2;
    sum = v1 * v1 + v2 * v2;
  } while (sum >= 1.0 || sum == 0.0);
  const double f = std::sqrt((std::log(sum) * -2.0) / sum);
  c.second = f * v2;
  c.have_second = 1;
  return v1 * f;
}

// ---- gamma ----

// Shapes the set-up cannot hold (2 shape - 1 not finite) are refused.
bool gamma_shape_ok(double shape) {
  return !bad(shape) && shape >= 0.0 && std::isfinite(2.0 * shape);
}

void gamma_setup(GammaCache& c, double shape) {
  c.shape = shape;
  // The clamp keeps the cast to 32 bits defined for huge shapes. These take the branch above 1,
  // which does not use whole or frac.
  c.whole = shape >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(std::floor(shape));
  c.frac = shape - c.whole;
  if (shape > 1.0) {
    c.cheng_a = 1.0 / std::sqrt(2.0 * shape - 1.0);
    c.cheng_b = shape - kLog4;
    c.cheng_c = 1.0 / c.cheng_a + shape;
  } else {
    c.frac_minus_one = c.frac - 1.0;
    if (c.frac != 0.0) {
      c.inv_frac = 1.0 / c.frac;
    }
    // Probability of trying the piece below 0.5 in the rejection for a fractional shape; shape 0.5
    // gives 0.5 / (0.6065 * 0.5 + 0.5), about 0.622.
    c.p_low = 0.5 / (kExpMinusHalf * c.frac + 0.5);
  }
}

// Shape already screened.
double gamma_draw(RngStream* s, double shape) {
  GammaCache& c = s->gamma_cache;
  if (!(c.shape == shape)) {
    gamma_setup(c, shape);
  }
  if (shape > 1.0) {
    // Cheng's rejection method for shapes above 1: v is a scaled logistic value, x the candidate,
    // and each try costs two uniforms.
    for (;;) {
      const double u1 = draw(s);
      const double u2 = draw(s);
      const double v = std::log(u1 / (1.0 - u1)) * c.cheng_a;
      const double x = exp_trapping(v) * shape;
      if ((c.cheng_b - x) + v * c.cheng_c >= std::log(u2 * u1 * u1)) {
        return x;
      }
    }
  }
  double x = 0.0;
  // Shapes from 0 to 1 arrive here. A fractional shape is drawn by rejection from two pieces that
  // meet at 0.5, a power curve below and an exponential tail above.
  if (c.frac != 0.0) {
    for (;;) {
      const double u1 = draw(s);
      const double u2 = draw(s);
      const double u3 = draw(s);
      if (u1 > c.p_low) {
        x = 0.5 - std::log(u2);
        if (pow_trapping(x + x, c.frac_minus_one) >= u3) {
          break;
        }
      } else {
        x = pow_trapping(u2, c.inv_frac) * 0.5;
        if (exp_trapping(-x) >= u3) {
          break;
        }
      }
    }
  }
  double product = 1.0;
  // The loop runs once for shape 1, giving a plain exponential, and not at all for smaller shapes.
  // Shape 0 therefore returns 0 without drawing.
  for (std::int32_t i = 0; i < c.whole; ++i) {
    product *= draw(s);
  }
  return x - std::log(product);
}

// ---- beta ----

void beta_setup(BetaCache& c, double a, double b) {
  c.a = a;
  c.b = b;
  for (double& k : c.k) {
    k = 0.0;
  }
  const double lo = a < b ? a : b;
  const double hi = a < b ? b : a;
  // The meaning of k depends on the branch taken here, and beta_draw picks its sampler by
  // equivalent tests, so both must change together. For a = b = 0.5 the first branch gives t = 0.5
  // and a switching probability of 0.5.
  if (a < 1.0 && b < 1.0) {
    const double t = 1.0 / (std::sqrt(((1.0 - b) * b / a) / (1.0 - a)) + 1.0);
    c.k[0] = t;
    c.k[1] = b * t / ((1.0 - t) * a + b * t);
  } else if (a > 1.0 && b > 1.0) {
    const double alpha = a + b;
    // Both parameters exceed 1 here, so alpha - 2 and 2 * hi * lo - alpha are positive and the
    // root is real.
    const double beta = std::sqrt((alpha - 2.0) / (2.0 * hi * lo - alpha));
    c.k[0] = lo;
    c.k[1] = hi;
    c.k[2] = alpha;
    c.k[3] = beta;
    c.k[4] = lo + 1.0 / beta;
  } else if (a == 1.0 || b == 1.0) {
    c.k[0] = 1.0 / a;
    c.k[1] = 1.0 / b;
  } else {
    const double delta = 1.0 - lo + hi;
    const double beta = 1.0 / lo;
    c.k[0] = hi;
    c.k[1] = lo;
    c.k[2] = lo + hi;
    c.k[3] = beta;
    c.k[4] = delta;
    c.k[5] = (0.0416666667 * lo + 0.0138888889) * delta / (beta * hi - 0.777777778);
    c.k[6] = (0.25 / delta + 0.5) * lo + 0.25;
    // The largest v for which hi * exp(v) still fits in a double; beta_bc checks it before calling
    // the exponential.
    c.k[7] = 709.782712893384 - std::log(hi);
  }
}

double beta_switching(RngStream* s, double a, double b, const BetaCache& c) {
  const double t = c.k[0];
  const double p = c.k[1];
  for (;;) {
    const double u1 = draw(s);
    const double e = -std::log(draw(s));
    if (u1 <= p) {
      const double x = t * pow_trapping(u1 / p, 1.0 / a);
      // The first test is a cheaper bound on the second, because log(1 + y) is at most y. It
      // accepts many candidates without a further logarithm and never accepts one the second would
      // refuse.
      if (e >= (1.0 - b) * (t - x) / (1.0 - t) || e >= (1.0 - b) * std::log((1.0 - x) / (1.0 - t))) {
        return x;
      }
    } else {
      const double x = 1.0 - (1.0 - t) * pow_trapping((1.0 - u1) / (1.0 - p), 1.0 / b);
      if (e >= (1.0 - a) * (x / t - 1.0) || e >= (1.0 - a) * std::log(x / t)) {
        return x;
      }
    }
  }
}

double beta_bb(RngStream* s, double a, const BetaCache& c) {
  const double lo = c.k[0];
  const double hi = c.k[1];
  const double alpha = c.k[2];
  const double beta = c.k[3];
  const double gamma = c.k[4];
  double w = 0.0;
  for (;;) {
    const double u1 = draw(s);
    const double u2 = draw(s);
    const double v = beta * std::log(u1 / (1.0 - u1));
    w = exp_trapping(v) * lo;
    const double z = u2 * u1 * u1;
    const double r = gamma * v - 1.38629436;
    const double sum = r - w + lo;
    if (sum + 2.60943791 > 5.0 * z || sum >= std::log(z) ||
        r + alpha * std::log(alpha / (hi + w)) >= std::log(z)) {
      break;
    }
  }
  // w belongs to the smaller parameter, so the complement is returned when a is the larger one.
  return a == lo ? w / (hi + w) : hi / (hi + w);
}

double beta_bc(RngStream* s, double a, const BetaCache& c) {
  const double hi = c.k[0];
  const double lo = c.k[1];
  const double alpha = c.k[2];
  const double beta = c.k[3];
  const double kappa1 = c.k[5];
  const double kappa2 = c.k[6];
  const double limit = c.k[7];
  double w = 0.0;
  for (;;) {
    const double u1 = draw(s);
    const double u2 = draw(s);
    double z = 0.0;
    if (u1 < 0.5) {
      const double y = u1 * u2;
      z = u1 * y;
      if (0.25 * u2 + z - y >= kappa1) {
        continue;
      }
    } else {
      z = u1 * u1 * u2;
      if (z <= 0.25) {
        const double v = beta * std::log(u1 / (1.0 - u1));
        // The largest double stands for a w that would overflow. The returns at the end turn it
        // into exactly 1 or 0 instead of dividing by it.
        w = v > limit ? kBetaHuge : hi * exp_trapping(v);
        break;
      }
      if (z >= kappa2) {
        continue;
      }
    }
    const double v = beta * std::log(u1 / (1.0 - u1));
    if (v > limit) {
      w = kBetaHuge;
      if (alpha * (v + std::log(alpha / (lo + w) + kBetaTiny)) - 1.38629436 >= std::log(z)) {
        break;
      }
    } else {
      w = hi * exp_trapping(v);
      if (alpha * (v + std::log(alpha / (lo + w))) - 1.38629436 >= std::log(z)) {
        break;
      }
    }
  }
  if (a == hi) {
    return w == kBetaHuge ? 1.0 : w / (lo + w);
  }
  return w == kBetaHuge ? 0.0 : lo / (lo + w);
}

// Beta parameters are positive numbers whose set-up stays finite.
bool beta_ok(double a, double b) {
  return !bad(a) && !bad(b) && a > 0.0 && b > 0.0 && std::isfinite(2.0 * a * b) &&
         std::isfinite(a + b);
}

double beta_draw(RngStream* s, double a, double b) {
  BetaCache& c = s->beta_cache;
  if (!(c.a == a && c.b == b)) {
    beta_setup(c, a, b);
  }
  if (a < 1.0 && b < 1.0) {
    return beta_switching(s, a, b, c);
  }
  if (a > 1.0 && b > 1.0) {
    return beta_bb(s, a, c);
  }
  if ((a < 1.0 && b > 1.0) || (b < 1.0 && a > 1.0)) {
    return beta_bc(s, a, c);
  }
  // One parameter is exactly 1 from here on, so the distribution function can be inverted with a
  // single uniform: a = 2, b = 1 and u = 0.25 give 0.25^(1/2) = 0.5.
  const double u = draw(s);
  if (a == 1.0 && b == 1.0) {
    return u;
  }
  if (b == 1.0) {
    return pow_trapping(u, c.k[0]);
  }
  return 1.0 - pow_trapping(u, c.k[1]);
}

// ---- Poisson ----

void poisson_setup(PoissonCache& c, double mean) {
  c.mean = mean;
  // Mode 2 works from the mean alone. The other fields keep the values of an earlier mean and must
  // not be read in this mode.
  if (mean >= 85.0) {
    c.mode = 2;
    return;
  }
  c.cum_limit = kCumLimit;
  c.m = std::floor(mean);
  c.exp_frac = exp_trapping(c.m - mean);
  c.exp_neg_mean = exp_trapping(-mean);
  // Mode 1 splits the mean into a whole part m and a fraction and adds two independent Poisson
  // counts: 9.25 becomes 9 and 0.25. Mode 0, for means below 8 that are not whole, searches upward
  // from zero instead.
  c.mode = (mean >= 8.0 || mean == c.m) ? 1 : 0;
  // Sums the probabilities of 0 to m for a Poisson with mean m, each term made from the one
  // before. For m = 2 the terms are 0.1353, 0.2707 and 0.2707, so cum_at_m is 0.6767.
  double t = exp_trapping(-c.m);
  double f = t;
  for (std::int32_t j = 1; j <= static_cast<std::int32_t>(c.m); ++j) {
    t = t * (c.m / j);
    f = f + t;
  }
  c.cum_at_m = f;
  c.pmf_at_m = t;
}

double poisson_from_zero(RngStream* s, double mu, double t0, double cum_limit) {
  double j = 0.0;
  double t = t0;
  double f = t0;
  const double u = draw(s);
  // Inversion with one uniform, where t0 is the probability of zero. For mu = 1 and u = 0.7 the
  // sum goes from 0.3679 to 0.7358 and the answer is 1.
  while (!(f >= u || f > cum_limit || t < kTinyTerm)) {
    j += 1.0;
    t = t * mu / j;
    f = f + t;
  }
  return j;
}

double poisson_draw(RngStream* s, double mean) {
  PoissonCache& c = s->poisson_cache;
  if (!(c.mean == mean)) {
    poisson_setup(c, mean);
  }
  if (c.mode == 2) {
    const double u1 = draw(s);
    const double u2 = draw(s);
    // Normal approximation rounded to the nearest whole number; a negative result becomes 0.
    const double x =
        std::floor((0.5 + mean) + std::sqrt(-2.0 * mean * std::log(u1)) * std::cos(kTwoPi * u2));
    return x > 0.0 ? x : 0.0;
  }
  if (c.mode == 0) {
    return poisson_from_zero(s, mean, c.exp_neg_mean, c.cum_limit);
  }
  const double m = c.m;
  double k = m;
  double f = c.cum_at_m;
  double t = c.pmf_at_m;
  const double u = draw(s);
  // The search starts at m, near the centre, and walks in the direction of u, which takes fewer
  // steps than starting at zero. For m = 2 and u = 0.3 the sum falls from 0.6767 to 0.4060 and
  // then to 0.1353, so k ends at 1.
  if (f >= u) {
    for (;;) {
      f = f - t;
      if (u > f) {
        break;
      }
      t = t * k / m;
      k = k - 1.0;
      if (k <= 0.0) {
        k = 0.0;
        break;
      }
    }
  } else {
    do {
      k = k + 1.0;
      t = t * m / k;
      f = f + t;
    } while (!(f >= u || f >= c.cum_limit || t <= kTinyTerm));
  }
  if (mean == m) {
    return k;
  }
  return k + poisson_from_zero(s, mean - m, c.exp_frac, c.cum_limit);
}

// ---- the one-value methods ----

double one_bernoulli(RngStream* s, double p) {
  empty_routine(s, 1);
  if (bad(p) || p < 0.0 || p > 1.0) {
    return kMissing;
  }
  return draw(s) <= p ? 1.0 : 0.0;
}

double one_beta(RngStream* s, double a, double b) {
  empty_routine(s, 1);
  if (!beta_ok(a, b)) {
    return kMissing;
  }
  return beta_draw(s, a, b);
}

double one_binomial(RngStream* s, std::int32_t n, double p) {
  empty_routine(s, 1);
  if (n < 0 || bad(p) || p < 0.0 || p > 1.0) {
    return kMissing;
  }
  BinomialCache& c = s->binomial_cache;
  const double nd = n;
  // The normal approximation needs more than 300 trials and more than 5 expected successes and
  // failures. The choice rests on n and p alone, so a cache whose keys match holds the fields that
  // the chosen branch reads.
  if (n > 300 && nd * p > 5.0 && nd * (1.0 - p) > 5.0) {
    if (!(c.p == p && c.n == n)) {
      c.p = p;
      c.n = n;
      c.np = nd * p;
      c.sd = std::sqrt((1.0 - p) * nd * p);
    }
    for (;;) {
      const double u1 = draw(s);
      const double u2 = draw(s);
      const double value =
          (0.5 + c.np) + std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2) * c.sd;
      // Truncated toward zero, as the approximation always has been.
      if (value > -1.0 && value < nd + 1.0) {
        const auto x = static_cast<std::int32_t>(value);
        if (x >= 0 && x <= n) {
          return x;
        }
      }
    }
  }
  if (!(c.p == p && c.n == n)) {
    c.p = p;
    c.n = n;
    // The search counts the rarer outcome, and the return swaps back when p is above 0.5. For n =
    // 2 and p = 0.5, first is 0.25, ratio 1 and ratio_n1 3, so the next terms are 0.25 * (3 - 1) =
    // 0.5 and 0.5 * (1.5 - 1) = 0.25.
    const double q = p <= 0.5 ? p : 1.0 - p;
    c.first = p <= 0.5 ? exp_trapping(nd * std::log(1.0 - p)) : exp_trapping(nd * std::log(p));
    c.ratio = q / (1.0 - q);
    c.ratio_n1 = (nd + 1.0) * c.ratio;
  }
  if (c.first < kBinomialUnderflow) {
    c.underflow_seen = 1;
    return kMissing;
  }
  const double u = draw(s);
  double k = 0.0;
  double f = c.first;
  double t = c.first;
  while (!(f >= u || f > kCumLimit || t < kBinomialUnderflow)) {
    k += 1.0;
    t = t * (c.ratio_n1 / k - c.ratio);
    f = f + t;
  }
  return p > 0.5 ? nd - k : k;
}

double one_cauchy(RngStream* s) {
  empty_routine(s, 1);
  for (;;) {
    const double u1 = draw(s) - 0.5;
    const double u2 = draw(s) - 0.5;
    // The ratio of the coordinates of a point uniform in a circle is Cauchy distributed; corners
    // of the square are rejected because they would distort the angle.
    if (u1 * u1 + u2 * u2 <= 0.25) {
      return u1 / u2;
    }
  }
}

double one_gamma(RngStream* s, double shape) {
  empty_routine(s, 1);
  if (!gamma_shape_ok(shape)) {
    return kMissing;
  }
  return gamma_draw(s, shape);
}

double one_chi_square(RngStream* s, double df) {
  empty_routine(s, 1);
  if (bad(df) || df <= 0.0 || !gamma_shape_ok(df * 0.5)) {
    return kMissing;
  }
  const double g = gamma_draw(s, df * 0.5);
  return g + g;
}

double one_erlang(RngStream* s, std::int32_t k) {
  empty_routine(s, 1);
  if (k < 0) {
    return kMissing;
  }
  return gamma_draw(s, static_cast<double>(k));
}

double one_exponential(RngStream* s) {
  empty_routine(s, 1);
  return -std::log(draw(s));
}

double one_f(RngStream* s, double df1, double df2) {
  empty_routine(s, 1);
  if (bad(df1) || bad(df2) || df1 <= 0.0 || df2 <= 0.0 || !beta_ok(df1 * 0.5, df2 * 0.5)) {
    return kMissing;
  }
  const double b = beta_draw(s, df1 * 0.5, df2 * 0.5);
  if (b == 1.0) {
    return 0.0;
  }
  return df2 * b / df1 / (1.0 - b);
}

double one_geometric(RngStream* s, double p) {
  empty_routine(s, 1);
  if (bad(p) || p <= 0.0 || p > 1.0) {
    return kMissing;
  }
  if (p == 1.0) {
    return 1.0;
  }
  // Counting trials would take over 1000 uniforms on average for such a small p, so one uniform is
  // inverted instead: p = 0.0005 and u = 0.5 give 1386. Both ways count the successful trial.
  if (p < 0.001) {
    return std::ceil(std::log(draw(s)) / log_one_plus(-p));
  }
  double count = 1.0;
  while (draw(s) > p) {
    count += 1.0;
  }
  return count;
}

double one_hypergeometric(RngStream* s, std::int32_t population, std::int32_t successes,
                          std::int32_t draws) {
  empty_routine(s, 1);
  if (population < 1 || successes > population || draws > population) {
    return kMissing;
  }
  double k = 0.0;
  double remaining = successes;
  double left = population;
  for (std::int32_t i = 0; i < draws; ++i) {
    // Sampling without replacement, one uniform per draw. With 3 successes among 10 the first
    // chance is 0.3, and after a hit it is 2 / 9.
    if (remaining / left >= draw(s)) {
      k += 1.0;
      remaining -= 1.0;
    }
    left -= 1.0;
  }
  return k;
}

double one_lognormal(RngStream* s) {
  empty_routine(s, 1);
  return exp_trapping(normal(s));
}

double one_negative_binomial(RngStream* s, double p, double r) {
  empty_routine(s, 1);
  if (bad(p) || bad(r) || p <= 0.0 || p > 1.0 || r <= 0.0 || !gamma_shape_ok(r)) {
    return kMissing;
  }
  if (p == 1.0) {
    return 0.0;
  }
  // A Poisson count whose mean is itself gamma distributed is negative binomial, which is why r
  // need not be whole.
  const double g = gamma_draw(s, r);
  const double mean = (1.0 - p) * g / p;
  if (bad(mean) || mean < 0.0) {
    return kMissing;
  }
  return poisson_draw(s, mean);
}

double one_normal(RngStream* s) {
  empty_routine(s, 1);
  return normal(s);
}

double one_poisson(RngStream* s, double mean) {
  empty_routine(s, 1);
  if (bad(mean) || mean < 0.0) {
    return kMissing;
  }
  return poisson_draw(s, mean);
}

double one_table(RngStream* s, std::int32_t count, const double* probabilities) {
  empty_routine(s, 1);
  if (count > 0 && probabilities == nullptr) {
    return kMissing;
  }
  // The uniform is drawn for every table, so each call uses exactly one.
  const double u = draw(s);
  // Answers are positions counted from 1, and count + 1 takes whatever probability the table
  // leaves over: for 0.2 and 0.3, u = 0.4 gives 2 and u = 0.9 gives 3.
  if (count <= 0) {
    return 1.0;
  }
  double sum = 0.0;
  for (std::int32_t i = 0; i < count; ++i) {
    sum += probabilities[i];
    if (sum >= u) {
      return i + 1.0;
    }
  }
  return count + 1.0;
}

double one_t(RngStream* s, double df) {
  empty_routine(s, 1);
  if (bad(df) || df < 0.1 || !gamma_shape_ok(0.5 * df)) {
    return kMissing;
  }
  // The normal is drawn before the gamma; swapping them would change the values a given seed
  // produces.
  const double z = normal(s);
  const double g = gamma_draw(s, 0.5 * df);
  return z / std::sqrt((g + g) / df);
}

double one_triangular(RngStream* s, double h) {
  empty_routine(s, 1);
  if (bad(h) || h < 0.0 || h > 1.0) {
    return kMissing;
  }
  const double u = draw(s);
  // Inverts the distribution function on each side of the peak h: h = 0.5 and u = 0.125 give
  // sqrt(0.0625) = 0.25.
  if (u <= h) {
    return std::sqrt(h * u);
  }
  return 1.0 - std::sqrt((1.0 - h) - u * (1.0 - h));
}

double one_uniform(RngStream* s) {
  empty_routine(s, 1);
  return draw(s);
}

double one_weibull(RngStream* s, double shape, double scale) {
  empty_routine(s, 1);
  if (bad(shape) || bad(scale) || shape <= 0.0 || scale <= 0.0) {
    return kMissing;
  }
  return pow_trapping(-std::log(draw(s)), 1.0 / shape) * scale;
}

// ---- the array methods: each element as one call of the one-value method ----

template <auto One, class... P>
std::int32_t fill(RngStream* s, P... params) {
  // Returns 1 and writes nothing when there is no place for output. Refused parameters still
  // return 0, with the missing value in every element.
  if (s == nullptr || s->out_values == nullptr || s->out_count < 1) {
    return 1;
  }
  for (std::int64_t i = 0; i < s->out_count; ++i) {
    s->out_values[i] = One(s, params...);
  }
  return 0;
}

}  // namespace

std::int32_t rng_stream_open(RngStream* s) {
  if (s == nullptr) {
    return 1;
  }
  // The stream is pointed at its own table and state area whatever it held before, which is why it
  // must stay where it was opened.
  s->method_table = &s->inline_table;
  s->state = s->state_area;
  s->state_aux[0] = s->state_area;
  s->state_aux[1] = s->state_area;
  rng_stream_init(s);
  DistributionSlots& d = s->slots;
  d.bernoulli = one_bernoulli;
  d.beta = one_beta;
  d.binomial = one_binomial;
  d.cauchy = one_cauchy;
  d.chi_square = one_chi_square;
  d.erlang = one_erlang;
  d.exponential = one_exponential;
  d.f = one_f;
  d.gamma = one_gamma;
  d.geometric = one_geometric;
  d.hypergeometric = one_hypergeometric;
  d.lognormal = one_lognormal;
  d.negative_binomial = one_negative_binomial;
  d.normal = one_normal;
  d.poisson = one_poisson;
  d.table = one_table;
  d.t = one_t;
  d.triangular = one_triangular;
  d.uniform = one_uniform;
  d.weibull = one_weibull;
  d.bernoulli_fill = fill<one_bernoulli, double>;
  d.beta_fill = fill<one_beta, double, double>;
  d.binomial_fill = fill<one_binomial, std::int32_t, double>;
  d.cauchy_fill = fill<one_cauchy>;
  d.chi_square_fill = fill<one_chi_square, double>;
  d.erlang_fill = fill<one_erlang, std::int32_t>;
  d.exponential_fill = fill<one_exponential>;
  d.f_fill = fill<one_f, double, double>;
  d.gamma_fill = fill<one_gamma, double>;
  d.geometric_fill = fill<one_geometric, double>;
  d.hypergeometric_fill = fill<one_hypergeometric, std::int32_t, std::int32_t, std::int32_t>;
  d.lognormal_fill = fill<one_lognormal>;
  d.negative_binomial_fill = fill<one_negative_binomial, double, double>;
  d.normal_fill = fill<one_normal>;
  d.poisson_fill = fill<one_poisson, double>;
  d.table_fill = fill<one_table, std::int32_t, const double*>;
  d.t_fill = fill<one_t, double>;
  d.triangular_fill = fill<one_triangular, double>;
  d.uniform_fill = fill<one_uniform>;
  d.weibull_fill = fill<one_weibull, double, double>;
  // The result tells whether seeding was reached, not whether it went without complaint: an
  // unknown method or a bad key shows in the stream's status, which the caller has to read
  // separately.
  return s->ready != 0 ? 0 : 1;
}

}  // namespace gx
