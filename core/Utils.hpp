#ifndef KV_CORE_UTILS_HPP
#define KV_CORE_UTILS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// Pure helpers, except getSecureRandom, which is thread-safe (one
// process-wide pool under its own mutex).
namespace Utils {

// Lowercase hex, high nibble first.
std::string toHex(const void* data, unsigned length);
// Reads at most `length` chars, stops at NUL, skips non-hex chars, drops a
// final unpaired digit.
std::string fromHex(const char* text, unsigned length);
// Same into a caller's buffer; stops when it is full; returns bytes written.
unsigned fromHex(const char* text, unsigned length, void* out, unsigned capacity);

// Bytes straight from the kernel's random source, via a 128 KiB pool; each
// pool byte is handed out once. Any thread. Ends the process with status 1
// if "/dev/urandom" cannot be opened.
void getSecureRandom(void* buffer, unsigned length);

// Zeroes memory through a function pointer held in a writable global, so the
// compiler cannot drop it as a dead store.
void wipe(void* p, size_t length);

// Splits text; null sets mean empty sets.
std::vector<std::string> tokenize(const char* text, const char* separators,
                                  const char* escapes, const char* quotes);

// vsnprintf that throws std::length_error("buf[] overflow in Utils::snprintf")
// instead of truncating silently.
unsigned snprintf(char* buffer, unsigned size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace Utils

// Wall-clock milliseconds since 1970 (time-of-day clock).
uint64_t now();

}  // namespace kv

#endif
