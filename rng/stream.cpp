// Stream initialisation: method selection, seed and key checks, the method
// note, seeding through the table and the reset of the distribution caches.
#include <bit>
#include <cmath>
#include <cstring>

#include "frame/util/kernel_ref.h"
#include "frame/util/missing.h"
#include "rng/hash.h"
#include "rng/stream.h"

namespace gx {
namespace {

// rng_stream_init makes a stream ready for drawing: it fills null pointers with defaults, installs
// a method when the requested name is not the table's own, settles seed and key, and passes them
// to the generator through the slots of the method table. Selection comes first because the seed
// and key checks read the limits and flags of the selected table. The stream's status keeps the
// first complaint while the later steps still run, so a stream with a bad key is seeded all the
// same. rng_apply_seed can also be called alone to restart a stream from the seed, key and subkey
// it holds.
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr std::uint64_t kMinusPiBits = 0xc00921fb54442d18ull;

bool takes_seed(const RngMethodTable* t) { return (t->flags & (RNG_SEED32 | RNG_SEED64)) != 0; }
bool takes_key(const RngMethodTable* t) { return (t->flags & (RNG_KEY32 | RNG_KEY64)) != 0; }
bool takes_subkey(const RngMethodTable* t) {
  return (t->flags & (RNG_SUBKEY32 | RNG_SUBKEY64)) != 0;
}

// A mapped seed as an integer; values that no unsigned 64-bit integer holds
// count as 0, which asks for an automatic seed.
std::uint64_t seed_integer(double value) {
  // The negated test also sends NaN to 0, and the upper bound keeps the cast below defined.
  if (!(value >= 1.0 && value < kTwo64)) {
    return 0;
  }
  return static_cast<std::uint64_t>(value);
}

void set_status(RngStream* s, GxStatus status) {
  if (s->status == GX_OK) {
    s->status = status;
  }
}

void select(RngStream* s) {
  RngMethodTable* table = s->method_table;
  const void* old = s->requested_name;
  // Pointing the name at the table's own array marks the method as installed, so a later
  // rng_stream_init on this stream skips the selection.
  s->requested_name = table->name;
  // A method asked for by name earns a note; clearing the written mark lets a newly selected
  // method be announced again.
  if (old != nullptr) {
    s->flags |= RNG_STREAM_NOTE_WANTED;
    s->flags &= ~RNG_STREAM_NOTE_WRITTEN;
  }
  s->status = rng_select_method(old, -1, table, s->flags);
  s->uniform = table->uniform;
  s->state_bytes = table->state_size != nullptr ? table->state_size() : 0;
  std::memcpy(s->method_name, table->wide_name, sizeof s->method_name);
  s->ready = 0;
}

void report_too_large(RngStream* s, std::uint64_t value, std::uint64_t limit) {
  set_status(s, RNG_KEY_RANGE);
  rng_message(SEVERITY_ERROR, RNG_MSG_KEY_TOO_LARGE, static_cast<unsigned long long>(value),
              static_cast<unsigned long long>(limit), static_cast<const char16_t*>(s->method_name));
}

// A nonzero seed_value overrides the integer seed. An automatic seed is drawn when the result is
// 0, whether no seed was given or the given one maps to no integer.
void check_seed(RngStream* s) {
  const RngMethodTable* table = s->method_table;
  if (is_missing(s->seed_value)) {
    s->seed_value = 0.0;
  }
  if (takes_seed(table)) {
    if (s->seed_value != 0.0) {
      s->seed = seed_integer(rng_seed_from_double(s->seed_value, table->max_seed));
    }
    if (s->seed == 0) {
      // The 32-bit automatic seed is widened with its sign, so 0x80000001 is kept as
      // 0xffffffff80000001; rng_apply_seed hands a narrow method the low 32 bits.
      s->seed = table->word_bits > 32
                    ? rng_auto_seed64()
                    : static_cast<std::uint64_t>(
                          static_cast<std::int64_t>(static_cast<std::int32_t>(rng_auto_seed32())));
    } else if (s->seed_value != 0.0 && s->seed_value != static_cast<double>(s->seed)) {
      rng_message(SEVERITY_WARNING, RNG_MSG_SEED_CHANGED, s->seed_value,
                  static_cast<unsigned long long>(table->max_seed),
                  static_cast<const char16_t*>(s->method_name),
                  static_cast<unsigned long long>(s->seed),
                  static_cast<unsigned long long>(s->seed));
    }
  } else if (s->seed_value != 0.0 || s->seed != 0) {
    set_status(s, RNG_SEED_NOT_TAKEN);
    const double value = s->seed_value != 0.0 ? s->seed_value : static_cast<double>(s->seed);
    rng_message(SEVERITY_WARNING, RNG_MSG_SEED_IGNORED, value,
                static_cast<const char16_t*>(s->method_name));
  }
}

void check_key(RngStream* s) {
  const RngMethodTable* table = s->method_table;
  if (is_missing(s->key_value)) {
    s->key_value = 0.0;
  }
  if (takes_key(table)) {
    const double kv = s->key_value;
    if (kv < 0.0 || kv > static_cast<double>(table->max_key) || kv != std::floor(kv)) {
      set_status(s, RNG_KEY_RANGE);
      rng_message(SEVERITY_ERROR, RNG_MSG_KEY_INVALID, kv,
                  static_cast<unsigned long long>(table->max_key),
                  static_cast<const char16_t*>(s->method_name));
    } else if (s->key > table->max_key) {
      report_too_large(s, s->key, table->max_key);
    }
  } else if (s->key_value != 0.0 || s->key != 0) {
    set_status(s, RNG_KEY_NOT_TAKEN);
    const double value = s->key_value != 0.0 ? s->key_value : static_cast<double>(s->key);
    rng_message(SEVERITY_WARNING, RNG_MSG_KEY_IGNORED, value,
                static_cast<const char16_t*>(s->method_name));
  }
}

void method_note(RngStream* s) {
  if ((s->flags & RNG_STREAM_NOTE_WANTED) == 0 || (s->flags & RNG_STREAM_NOTE_WRITTEN) != 0) {
    return;
  }
  s->flags |= RNG_STREAM_NOTE_WRITTEN;
  const RngMethodTable* table = s->method_table;
  const char* text =
      (table->flags & RNG_HAS_DESCRIPTION) != 0 ? table->description : table->name;
  const auto seed = static_cast<unsigned long long>(s->seed);
  const auto key = static_cast<unsigned long long>(s->key);
  if (s->key != 0) {
    rng_message(SEVERITY_NOTE, RNG_MSG_METHOD_SEED_KEY, text, seed, seed, key, key);
  } else if (s->seed != 0) {
    rng_message(SEVERITY_NOTE, RNG_MSG_METHOD_SEED, text, seed, seed);
  } else {
    rng_message(SEVERITY_NOTE, RNG_MSG_METHOD, text);
  }
}

// Minus pi and the negative n are keys that no accepted parameter can equal, so the next draw
// repeats its set-up. Dropping the saved second normal keeps a value of the old sequence out of
// the new one. The beta cache can stay, since its contents depend on a and b alone.
void reset_caches(RngStream* s) {
  const double minus_pi = std::bit_cast<double>(kMinusPiBits);
  s->gamma_cache.shape = minus_pi;
  s->binomial_cache.p = minus_pi;
  s->poisson_cache.mean = minus_pi;
  s->binomial_cache.n = -2147483647;
  s->binomial_cache.underflow_seen = 0;
  s->normal_cache.have_second = 0;
}

}  // namespace

// Whole numbers within the limit pass unchanged. Other positive values are spread over the range
// by their binary fraction, and the exponent is dropped: with a limit of 1002, 2.5 has the
// fraction 0.625 and gives floor(0.25 * 1000 + 1) = 251, and 1.25 gives 251 too.
double rng_seed_from_double(double x, std::uint64_t max_seed) {
  if (is_missing(x) || x <= 0.0) {
    return 0.0;
  }
  if (x < kTwo64 && x == std::floor(x) && static_cast<std::uint64_t>(x) <= max_seed) {
    return x;
  }
  int exponent = 0;
  const double m = std::frexp(x, &exponent);
  double limit = static_cast<double>(max_seed);
  if (limit > kTwo53) {
    limit = kTwo53;
  }
  const double result = std::floor((m - 0.5) * 2.0 * (limit - 2.0) + 1.0);
  // An infinite x is reported here but still returned; seed_integer then makes it 0, which leads
  // check_seed to an automatic seed.
  if (!(result >= 1.0 && result <= limit)) {
    rng_message(SEVERITY_ERROR, RNG_MSG_SEED_MAPPING, x, limit, result);
  }
  return result;
}

GxStatus rng_apply_seed(RngStream* s) {
  if (s == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  const RngMethodTable* table = s->method_table;
  void* state = s->state;
  const bool narrow = table->word_bits <= 32;
  if (takes_seed(table)) {
    if (narrow) {
      table->seed32(state, static_cast<std::uint32_t>(s->seed));
    } else {
      table->seed64(state, s->seed);
    }
  }
  if (takes_subkey(table)) {
    if (narrow) {
      table->subkey32(state, static_cast<std::uint32_t>(s->subkey));
      if (takes_key(table)) {
        table->key32(state, static_cast<std::uint32_t>(s->key));
      }
    } else {
      table->subkey64(state, s->subkey);
      table->key64(state, s->key);
    }
  } else if (takes_key(table)) {
    // Key and subkey packed into one key. A key or a subkey too large for
    // its bits overlaps the other's (or is cut), so that two pairs can
    // share one stream: both are reported, and applied all the same.
    const std::uint32_t shift = narrow ? 21 : 43;
    // The limits leave the top bit of the packed key clear: 10 key bits above 21 subkey bits, or
    // 20 above 43. In the narrow case key 3 and subkey 5 pack to 3 * 2097152 + 5 = 6291461.
    const std::uint64_t limit = narrow ? 1023 : 1048575;
    const std::uint64_t subkey_limit = (std::uint64_t{1} << shift) - 1;
    const std::uint64_t packed = (s->key << shift) | s->subkey;
    if (s->key > limit) {
      report_too_large(s, s->key, limit);
    }
    if (s->subkey > subkey_limit) {
      report_too_large(s, s->subkey, subkey_limit);
    }
    if (narrow) {
      table->key32(state, static_cast<std::uint32_t>(packed));
    } else {
      table->key64(state, packed);
    }
  }
  reset_caches(s);
  s->ready = 1;
  return s->status;
}

GxStatus rng_stream_init(RngStream* s) {
  if (s == nullptr) {
    return GX_NULL_ARGUMENT;
  }
  s->magic = RNG_STREAM_MAGIC;
  s->status = GX_OK;
  if (s->journal == nullptr && kernel() != nullptr) {
    s->journal = kernel()->default_journal;
  }
  if (s->method_table == nullptr) {
    s->method_table = &s->inline_table;
  }
  if (s->state == nullptr) {
    s->state = s->state_area;
  }
  // Pointers are compared, not text, so the same name in another buffer, or a null name, selects
  // again.
  if (s->requested_name != static_cast<const void*>(s->method_table->name)) {
    select(s);
  }
  check_seed(s);
  check_key(s);
  method_note(s);
  rng_apply_seed(s);
  s->seed_in_use = s->seed;
  s->seed_hash = s->method_table->word_bits > 32
                     ? static_cast<std::uint32_t>(fmix64(s->seed))
                     : fmix32(static_cast<std::uint32_t>(s->seed));
  return s->status;
}

}  // namespace gx
