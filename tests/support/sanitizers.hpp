// Resident-memory figures say little under the sanitizers: freed memory waits in quarantine and
// shadow memory grows with every allocation. Tests check such figures in the release build only.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderSanitizers = true;
#else
inline constexpr bool kUnderSanitizers = false;
#endif
#else
inline constexpr bool kUnderSanitizers = false;
#endif
