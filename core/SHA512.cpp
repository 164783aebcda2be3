/*
 * Hashes messages with SHA-512, using the block compression code that suits the CPU at run time.
 * Data goes from update, or straight from a one-shot caller, through compressWith to a variant's
 * function, and finalBlocks then pads the tail and writes the digest. The variants share the round
 * constants, the starting state and the chaining rule that each block starts from the state the
 * previous one left. The incremental object keeps fewer than 128 unprocessed bytes between calls,
 * which finalBlocks relies on. Message-dependent buffers are wiped after use.
 */
#include "core/SHA512.hpp"

#include <cstring>

#include "core/ByteOrder.hpp"
#include "core/CpuVariants.hpp"
#include "core/SHA512Dispatch.hpp"
#include "core/SHA512Round.hpp"
#include "core/Utils.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kv {

const uint64_t SHA512_K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

const uint64_t SHA512_IV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                               0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                               0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

namespace {

const uint64_t* const K = SHA512_K;
const uint64_t* const IV = SHA512_IV;

constexpr size_t BLOCK = SHA512::BLOCK_LEN;

// The argument is expanded three times, so it must have no side effects.
#define KV_s0(x) (kvSha512Rotr((x), 1) ^ kvSha512Rotr((x), 8) ^ ((x) >> 7))
#define KV_s1(x) (kvSha512Rotr((x), 19) ^ kvSha512Rotr((x), 61) ^ ((x) >> 6))

// Forced inlining compiles this body anew inside each caller under that caller's target attribute.
// As an ordinary function it would be built once with the baseline instructions, and compressBmi2
// would gain nothing.
__attribute__((always_inline)) inline void compressBody(uint64_t state[8], const uint8_t* blocks,
                                                        size_t count) {
    uint64_t W[80];
    while (count--) {
        for (int i = 0; i < 16; ++i) W[i] = ByteOrder::loadBe64(blocks + 8 * i);
        // Word i needs word i - 2, so the words must be filled in ascending order.
        for (int i = 16; i < 80; ++i)
            W[i] = KV_s1(W[i - 2]) + W[i - 7] + KV_s0(W[i - 15]) + W[i - 16];
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        // The round macro is handed only KV_WK, so it reaches a to h and bc by name; renaming any
        // of these locals breaks it.
        uint64_t bc = b ^ c;
#define KV_WK(n) (W[i + (n)] + K[i + (n)])
        for (int i = 0; i < 80; i += 8) KV_SHA512_ROUNDS8(KV_WK);
#undef KV_WK
        KV_SHA512_FEED_FORWARD(state);
        blocks += SHA512::BLOCK_LEN;
    }
    // The schedule holds message words, which may be secret.
    Utils::wipe(W, sizeof(W));
}

void compressGeneric(uint64_t state[8], const uint8_t* blocks, size_t count) {
    compressBody(state, blocks, count);
}

#if defined(__x86_64__)
// The same code with rorx, whose separate destination saves a move per rotation.
__attribute__((target("bmi2"))) void compressBmi2(uint64_t state[8], const uint8_t* blocks,
                                                  size_t count) {
    compressBody(state, blocks, count);
}

// Four blocks at a time: their schedules side by side in the lanes of AVX2
// vectors (a block's own schedule is too serial to vectorise), then the
// rounds of each block in turn.
#define KV_V_ROTR(x, n) _mm256_or_si256(_mm256_srli_epi64((x), (n)), _mm256_slli_epi64((x), 64 - (n)))
#define KV_V_s0(x) _mm256_xor_si256(_mm256_xor_si256(KV_V_ROTR((x), 1), KV_V_ROTR((x), 8)), _mm256_srli_epi64((x), 7))
#define KV_V_s1(x) _mm256_xor_si256(_mm256_xor_si256(KV_V_ROTR((x), 19), KV_V_ROTR((x), 61)), _mm256_srli_epi64((x), 6))

__attribute__((target("avx2,bmi2"))) void compressAvx2(uint64_t state[8], const uint8_t* blocks,
                                                       size_t count) {
    // Lane l of row t is word t of block l's schedule.
    alignas(32) uint64_t w[80][4];
    // Writes go through row as whole vectors and the rounds read single words through w.
    // Dereferencing row assumes 32-byte alignment, hence the alignas on w.
    __m256i* const row = reinterpret_cast<__m256i*>(w);
    while (count >= 4) {
        for (int t = 0; t < 16; ++t) {
            // The intrinsic takes its highest lane first, so block 3 is listed first and block 0
            // lands in lane 0, matching w[t][0].
            row[t] = _mm256_set_epi64x(int64_t(ByteOrder::loadBe64(blocks + 3 * BLOCK + 8 * t)),
                                       int64_t(ByteOrder::loadBe64(blocks + 2 * BLOCK + 8 * t)),
                                       int64_t(ByteOrder::loadBe64(blocks + 1 * BLOCK + 8 * t)),
                                       int64_t(ByteOrder::loadBe64(blocks + 8 * t)));
        }
        for (int t = 16; t < 80; ++t) {
            row[t] = _mm256_add_epi64(_mm256_add_epi64(KV_V_s1(row[t - 2]), row[t - 7]),
                                      _mm256_add_epi64(KV_V_s0(row[t - 15]), row[t - 16]));
        }
        // Lanes must run in block order, because each block's rounds start from the state the one
        // before produced. Only the schedules are independent of that state.
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
            uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
            uint64_t bc = b ^ c;
#define KV_WK(n) (w[i + (n)][lane] + K[i + (n)])
            for (int i = 0; i < 80; i += 8) KV_SHA512_ROUNDS8(KV_WK);
#undef KV_WK
            KV_SHA512_FEED_FORWARD(state);
        }
        blocks += 4 * BLOCK;
        count -= 4;
    }
    Utils::wipe(w, sizeof(w));
    // One to three blocks can remain: a count of 10 takes two passes of four and leaves 2 for the
    // scalar body.
    if (count > 0) compressBody(state, blocks, count);
}
#endif

// Each entry gives a name, the function for runs under four blocks, the one for longer runs, and
// an optional whole-message function. The avx2 entry uses compressBmi2 for short runs, since its
// vector loop needs four blocks to start.
const Sha512Variant VARIANTS[] = {
    {"portable", compressGeneric, compressGeneric, nullptr},
#if defined(__x86_64__)
    {"bmi2", compressBmi2, compressBmi2, nullptr},
    {"avx2", compressBmi2, compressAvx2, nullptr},
    {"avx512", sha512Avx512Compress, sha512Avx512Compress, sha512Avx512Hash},
#endif
};

// Tells whether this CPU can run v. The names must match those in VARIANTS: an entry with an
// unlisted name is accepted only if it uses compressGeneric. The avx2 entry also needs bmi2,
// because both of its functions are built with it.
bool runs(const Sha512Variant& v) noexcept {
#if defined(__x86_64__)
    const bool bmi2 = __builtin_cpu_supports("bmi2");
    if (std::strcmp(v.name, "bmi2") == 0) return bmi2;
    if (std::strcmp(v.name, "avx2") == 0) return bmi2 && __builtin_cpu_supports("avx2");
    if (std::strcmp(v.name, "avx512") == 0) return cpuRunsAvx512Files();
#endif
    return v.fewBlocks == compressGeneric;
}

// Filtered on first use, so that start-up code in other files may already
// call in; afterwards a guard check.
const CpuVariants<Sha512Variant, sizeof(VARIANTS) / sizeof(VARIANTS[0])>& supported() noexcept {
    static const auto s = cpuVariants(VARIANTS, runs);
    return s;
}

// The threshold of four equals the batch size of compressAvx2. Both functions give the same state,
// so the choice affects speed only.
void compressWith(const Sha512Variant& v, uint64_t* state, const uint8_t* blocks, size_t count) {
    (count >= 4 ? v.manyBlocks : v.fewBlocks)(state, blocks, count);
}

// Pads the last `tailLength` (< 128) bytes of a message of `total` bytes
// into one block, or two when the length field no longer fits, compresses
// them and writes the digest.
void finalBlocks(const Sha512Variant& v, uint64_t* state, const uint8_t* tail, size_t tailLength,
                 uint64_t total, uint8_t* out) {
    uint8_t last[2 * BLOCK];
    // The tail needs 17 more bytes: the 0x80 marker and a 16-byte length field. A tail of 111
    // bytes makes exactly 128 and fits one block; 112 makes 129 and takes two.
    const size_t blocks = tailLength + 17 > BLOCK ? 2 : 1;
    if (tailLength) std::memcpy(last, tail, tailLength);
    last[tailLength] = 0x80;
    std::memset(last + tailLength + 1, 0, blocks * BLOCK - 8 - tailLength - 1);
    // The high 64 bits of the 128-bit length field stay zero.
    ByteOrder::storeBe64(last + blocks * BLOCK - 8, total << 3);
    // At most two blocks, so this skips compressWith and its threshold.
    v.fewBlocks(state, last, blocks);
    for (int i = 0; i < 8; ++i) ByteOrder::storeBe64(out + 8 * i, state[i]);
    // With one block the second half of last was never written, so only the used part is wiped.
    Utils::wipe(last, blocks * BLOCK);
}

}  // namespace

const Sha512Variant* sha512Variants(size_t* count) noexcept {
    *count = supported().count;
    return supported().list;
}

const Sha512Variant& sha512Active() noexcept {
    return supported().widest();
}

// Goes through the incremental object, so v.oneShot is not used even when present;
// sha512OneShotWith covers that path.
void sha512HashWith(const Sha512Variant& v, void* digest, const void* data, size_t length) {
    SHA512 h(v);
    h.update(data, length);
    h.finish(digest);
}

SHA512::SHA512() : SHA512(sha512Active()) {}

// Keeps only the address of v, which must outlive the object.
SHA512::SHA512(const Sha512Variant& v) : variant_(&v) { reset(); }

SHA512::~SHA512() { Utils::wipe(this, sizeof(*this)); }

void SHA512::compress(const uint8_t* blocks, size_t count) {
    compressWith(*variant_, state_, blocks, count);
}

// The chosen variant is kept. Old buffer bytes stay but are ignored, since bufferLength_ is 0.
void SHA512::reset() {
    std::memcpy(state_, IV, sizeof(state_));
    totalLength_ = 0;
    bufferLength_ = 0;
}

// Tops up a partial block, compresses whole blocks straight from the caller's memory, then buffers
// the rest. With 100 bytes buffered and 300 arriving, 28 complete the block, 256 go directly as
// two blocks and 16 are kept.
void SHA512::update(const void* data, size_t length) {
    if (length == 0) return;  // data may then be null
    const uint8_t* in = static_cast<const uint8_t*>(data);
    totalLength_ += length;
    if (bufferLength_ > 0) {
        size_t take = BLOCK_LEN - bufferLength_;
        if (take > length) take = length;
        std::memcpy(buffer_ + bufferLength_, in, take);
        bufferLength_ += static_cast<unsigned>(take);
        in += take;
        length -= take;
        // Past this return the buffer has been emptied, which lets the final copy start at its
        // beginning.
        if (bufferLength_ < BLOCK_LEN) return;
        compress(buffer_, 1);
        bufferLength_ = 0;
    }
    size_t blocks = length / BLOCK_LEN;
    if (blocks > 0) {
        compress(in, blocks);
        in += blocks * BLOCK_LEN;
        length -= blocks * BLOCK_LEN;
    }
    if (length > 0) {
        std::memcpy(buffer_, in, length);
        bufferLength_ = static_cast<unsigned>(length);
    }
}

void SHA512::finish(void* digest) {
    // Must come before the wipe and reset, as it reads the buffer, the state and the total length.
    finalBlocks(*variant_, state_, buffer_, bufferLength_, totalLength_, static_cast<uint8_t*>(digest));
    Utils::wipe(buffer_, sizeof(buffer_));
    reset();
}

// One-shot hashing skips the object: no buffer copy of whole blocks, and
// only the padding block and the state to wipe.
void sha512OneShotWith(const Sha512Variant& v, void* digest, const void* data, size_t length) {
    if (v.oneShot) {
        v.oneShot(static_cast<uint8_t*>(digest), static_cast<const uint8_t*>(data), length);
        return;
    }
    const uint8_t* in = static_cast<const uint8_t*>(data);
    uint64_t state[8];
    std::memcpy(state, IV, sizeof(state));
    const size_t blocks = length / BLOCK;
    if (blocks) compressWith(v, state, in, blocks);
    // The state already covers the whole blocks, so only the tail is passed, but with the full
    // length for the padding. For 300 bytes that is a 44-byte tail after two blocks. An empty
    // message gets just a padding block.
    finalBlocks(v, state, in + blocks * BLOCK, length % BLOCK, length, static_cast<uint8_t*>(digest));
    Utils::wipe(state, sizeof(state));
}

void SHA512::hash(void* digest, const void* data, unsigned length) {
    sha512OneShotWith(sha512Active(), digest, data, length);
}

}  // namespace kv
