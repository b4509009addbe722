#pragma once
// SANITIZED_BUILD: 1 in a tree built with AddressSanitizer or ThreadSanitizer, whose
// own handlers take over a fault after ours (and end the process their way).
// gcc names the sanitizers by macro; clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#define SANITIZED_BUILD (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
#define SANITIZED_BUILD 0
#endif
