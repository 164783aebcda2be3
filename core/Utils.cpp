#include "core/Utils.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/Mutex.hpp"

namespace kv {

// Writable and volatile, so the compiler can neither prove it still points to
// memset nor drop the call as a dead store on memory about to be freed.
void* (*volatile kvWipeFunction)(void*, int, size_t) = ::memset;

namespace {

const char HEX_DIGITS[] = "0123456789abcdef";

// Pool size peers never see. 4 KiB still amortises the read() over hundreds
// of draws and keeps an idle process from holding 128 KiB of used-up bytes.
constexpr unsigned RANDOM_POOL_BYTES = 4096;

// The pool's state, guarded by randomPoolMutex(). Plain scalars with
// constant initialisers, so they hold their start values even for a static
// constructor elsewhere that draws random bytes before this file's turn.
struct {
    int fd;
    unsigned position;
} randomPool = {-1, RANDOM_POOL_BYTES};  // not open; empty, so the first draw fills it
unsigned char randomPoolBytes[RANDOM_POOL_BYTES];

// A forked child starts with the parent's pool; handing out the same bytes
// in both processes would break "each byte once", so the child discards it.
// The prepare handler holds the mutex across fork() so no other thread is
// inside the pool at that moment.
void lockPoolForFork();
void unlockPoolAfterFork();
void discardPoolInChild();

// Created on first use and never destroyed: threads still running during
// static destruction at exit may draw random bytes.
Mutex& randomPoolMutex() {
    static Mutex* m = [] {
        Mutex* created = new Mutex();
        pthread_atfork(lockPoolForFork, unlockPoolAfterFork, discardPoolInChild);
        return created;
    }();
    return *m;
}

void lockPoolForFork() { randomPoolMutex().lock(); }
void unlockPoolAfterFork() { randomPoolMutex().unlock(); }
void discardPoolInChild() {
    randomPool.position = RANDOM_POOL_BYTES;
    randomPoolMutex().unlock();
}

[[noreturn]] void randomSourceUnavailable() {
    static const char msg[] = "FATAL ERROR: Utils::getSecureRandom() unable to open /dev/urandom\n";
    ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof(msg) - 1);
    (void)ignored;
    std::exit(1);
}

// Caller holds randomPoolMutex().
void openRandomSource() {
    randomPool.fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (randomPool.fd < 0) randomSourceUnavailable();
}

// Caller holds randomPoolMutex(). A short or failed read (a signal, a
// descriptor gone bad) is never used: reopen and read the whole pool again.
void refillRandomPool() {
    for (;;) {
        ssize_t n = ::read(randomPool.fd, randomPoolBytes, RANDOM_POOL_BYTES);
        if (n == ssize_t(RANDOM_POOL_BYTES)) break;
        ::close(randomPool.fd);
        openRandomSource();
    }
    randomPool.position = 0;
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shared by both fromHex forms: feeds each decoded byte to `emit` until the
// text ends or `emit` returns false.
template <typename Emit>
void decodeHex(const char* text, unsigned length, Emit emit) {
    if (!text) return;
    int high = -1;
    for (unsigned i = 0; i < length && text[i]; ++i) {
        int v = hexValue(text[i]);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            if (!emit(char((high << 4) | v))) return;
            high = -1;
        }
    }
}

bool inSet(const char* set, char c) noexcept { return set && c && std::strchr(set, c) != nullptr; }

}  // namespace

namespace Utils {

std::string toHex(const void* data, unsigned length) {
    std::string out;
    out.resize(size_t(length) * 2);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (unsigned i = 0; i < length; ++i) {
        out[2 * size_t(i)] = HEX_DIGITS[p[i] >> 4];
        out[2 * size_t(i) + 1] = HEX_DIGITS[p[i] & 0x0f];
    }
    return out;
}

std::string fromHex(const char* text, unsigned length) {
    std::string out;
    decodeHex(text, length, [&](char b) {
        out.push_back(b);
        return true;
    });
    return out;
}

unsigned fromHex(const char* text, unsigned length, void* out, unsigned capacity) {
    unsigned written = 0;
    if (capacity == 0) return 0;
    char* dst = static_cast<char*>(out);
    decodeHex(text, length, [&](char b) {
        dst[written++] = b;
        return written < capacity;
    });
    return written;
}

void getSecureRandom(void* buffer, unsigned length) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    Mutex::Lock lock(randomPoolMutex());
    // Any descriptor number is a valid open file, 0 included (stdin may
    // have been closed); only a negative number means "not open".
    if (randomPool.fd < 0) openRandomSource();
    while (length > 0) {
        if (randomPool.position >= RANDOM_POOL_BYTES) refillRandomPool();
        unsigned n = RANDOM_POOL_BYTES - randomPool.position;
        if (n > length) n = length;
        std::memcpy(out, randomPoolBytes + randomPool.position, n);
        randomPool.position += n;
        out += n;
        length -= n;
    }
}

void wipe(void* p, size_t length) {
    if (length) kvWipeFunction(p, 0, length);
}

std::vector<std::string> tokenize(const char* text, const char* separators, const char* escapes,
                                  const char* quotes) {
    std::vector<std::string> fields;
    if (!text) return fields;
    std::string field;
    bool escapePending = false;
    char openQuote = 0;
    for (const char* s = text; *s; ++s) {
        const char c = *s;
        if (escapePending) {
            field.push_back(c);
            escapePending = false;
        } else if (openQuote) {
            if (c == openQuote) {
                fields.push_back(field);
                field.clear();
                openQuote = 0;
            } else {
                field.push_back(c);
            }
        } else if (inSet(escapes, c)) {
            escapePending = true;
        } else if (field.empty() && inSet(quotes, c)) {
            openQuote = c;
        } else if (!inSet(separators, c)) {
            field.push_back(c);
        } else if (!field.empty()) {
            fields.push_back(field);
            field.clear();
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

unsigned snprintf(char* buffer, unsigned size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buffer, size, format, ap);
    va_end(ap);
    if (n < 0 || unsigned(n) >= size) {
        if (size > 0) buffer[size - 1] = 0;
        throw std::length_error("buf[] overflow in Utils::snprintf");
    }
    return unsigned(n);
}

}  // namespace Utils

uint64_t now() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

}  // namespace kv
