// Whether the tests are built with a sanitizer. Some tests cannot run beside
// a sanitizer's own memory and checks; a few run smaller data there, where
// the sanitizer sees the same code and the size only costs its time.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GX_SANITIZED 1
#endif

namespace test_support {

#ifdef GX_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace test_support
