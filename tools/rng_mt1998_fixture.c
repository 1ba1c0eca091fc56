/* Writes the first 1000 outputs of GSL's gsl_rng_mt19937_1998 (the 1998
 * seeding rule of MT19937) for a few seeds, one line per seed:
 *   seed v1 v2 ... v1000
 * Build and run (Debian: libgsl-dev):
 *   cc -O2 -o /tmp/mt1998 tools/rng_mt1998_fixture.c -lgsl -lgslcblas -lm
 *   /tmp/mt1998 > tests/rng/data/mt1998_gsl.txt
 */
#include <gsl/gsl_rng.h>
#include <stdio.h>

int main(void) {
  static const unsigned long seeds[] = {1, 4357, 5489, 8191, 12345, 1073741824, 4294967295ul};
  for (size_t i = 0; i < sizeof seeds / sizeof seeds[0]; ++i) {
    gsl_rng* r = gsl_rng_alloc(gsl_rng_mt19937_1998);
    gsl_rng_set(r, seeds[i]);
    printf("%lu", seeds[i]);
    for (int k = 0; k < 1000; ++k) {
      printf(" %lu", gsl_rng_get(r));
    }
    printf("\n");
    gsl_rng_free(r);
  }
  return 0;
}
