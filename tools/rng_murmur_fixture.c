/* Writes MurmurHash3 values computed by Debian's libmurmurhash
 * (libmurmurhash-dev) for the hash tests of the random library.
 *   cc -O2 -o /tmp/murmur tools/rng_murmur_fixture.c -lmurmurhash
 *   /tmp/murmur > tests/rng/data/murmur3_lib.txt
 * Lines:
 *   x86_32 <length> <seed> <hash>           data bytes i * 37 + 11 (mod 256)
 *   x64_128 <words> <seed> <h1> <h2>        data words as below, little-endian
 * The x64 data are whole 16-byte blocks (an even number of 64-bit words),
 * word k = 0x9e3779b97f4a7c15 * (k + 1) ^ (k << 7).
 */
#include <murmurhash.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  unsigned char bytes[64];
  for (int i = 0; i < 64; ++i) bytes[i] = (unsigned char)(i * 37 + 11);
  static const uint32_t seeds32[] = {0u, 1u, 0x9747b28cu, 0xffffffffu};
  for (size_t s = 0; s < 4; ++s) {
    for (unsigned len = 0; len <= 19; ++len) {
      uint32_t out[1];
      lmmh_x86_32(bytes, len, seeds32[s], out);
      printf("x86_32 %u %u %u\n", len, seeds32[s], out[0]);
    }
  }
  uint64_t words[16];
  for (int k = 0; k < 16; ++k) words[k] = (0x9e3779b97f4a7c15ull * (uint64_t)(k + 1)) ^ ((uint64_t)k << 7);
  unsigned char wbytes[128];
  for (int k = 0; k < 16; ++k)
    for (int b = 0; b < 8; ++b) wbytes[8 * k + b] = (unsigned char)(words[k] >> (8 * b));
  static const uint32_t seeds64[] = {0u, 42u, 0x12345678u, 0xffffffffu};
  for (size_t s = 0; s < 4; ++s) {
    for (unsigned n = 0; n <= 16; n += 2) {
      uint64_t out[2];
      lmmh_x64_128(wbytes, 8 * n, seeds64[s], out);
      printf("x64_128 %u %u %llu %llu\n", n, seeds64[s], (unsigned long long)out[0],
             (unsigned long long)out[1]);
    }
  }
  return 0;
}
