/*
 * Computes SHA-256 digests and provides hex and base64 codecs, random bytes from the kernel, and
 * UUID generation and parsing. Sha256 buffers input in block_ until it holds a whole 64-byte
 * block, and it passes whole blocks straight from the caller's data to a block routine. That
 * routine is either the portable one or one using x86 SHA instructions. gBlockRoutine holds the
 * choice and is set on the first hash. A digest is produced by any number of update calls followed
 * by finish, which pads the message, writes the digest and resets the object for a new message.
 */
#include "base/hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QUORVEL_SHA_INSTRUCTIONS 1
#endif

#include "base/files.h"
#include "base/text.h"
#include "base/text_internal.h"

namespace base {

namespace {
// Indexed by a four-bit value, so hexEncode and formatUUID always write lowercase digits.
constexpr char kHex[] = "0123456789abcdef";
// The standard base64 alphabet: each six-bit group from 0 to 63 picks one character, with 62 as
// '+' and 63 as '/'.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
} // namespace

// ---------------------------------------------------------------------------------------
// SHA-256 (FIPS 180-4). Our own rather than a crypto library's: the one we linked ran its
// processor probe from the binary's start-up code on every start, and a digest needs none of it.

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the first 8 primes.
constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Hashes `blocks` 64-byte blocks at `p` into the eight state words.
using BlockRoutine = void (*)(uint32_t* state, const uint8_t* p, size_t blocks);

// n must be between 1 and 31, since a shift by 32 is undefined for a 32-bit value; every call
// below passes a constant in that range.
constexpr uint32_t rotr(uint32_t x, int n) {
  return x >> n | x << (32 - n);
}

// The first byte is the most significant: the bytes 01 02 03 04 give 0x01020304.
uint32_t loadBigEndian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The caller supplies blocks * 64 readable bytes; each block is folded into the state before the
// next one is read, so the result depends on block order.
void portableBlocks(uint32_t* state, const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    // The message schedule, kept as a ring of the last 16 words.
    uint32_t w[16];
    for (int t = 0; t < 16; ++t)
      w[t] = loadBigEndian(p + 4 * t);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      if (t >= 16) {
        // Before it is overwritten, slot t&15 still holds word t-16, so the += below makes it word
        // t. At t=16, slot 0 changes from w0 to w16.
        const uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
        const uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
        w[t & 15] += s0 + w[(t - 7) & 15] + s1;
      }
      // All sums wrap modulo 2^32, which the algorithm relies on.
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kRound[t] + w[t & 15];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The working variables are added back onto the state they started from, as the standard
    // requires after each block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef QUORVEL_SHA_INSTRUCTIONS
// Compiled for the SHA instructions alone, so the rest of the build needs no flags; called only
// once the processor was seen to have them.
#define QUORVEL_SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds with message words `w`: the instruction does two rounds, on the state held as
// (A,B,E,F) and (C,D,G,H), which swap roles after each.
QUORVEL_SHA_TARGET inline void shaFourRounds(__m128i& abef, __m128i& cdgh, __m128i w, int t) {
  // Each t passed in is a multiple of 4, and kRound is aligned to 16, so the aligned load reads
  // kRound[t..t+3].
  const __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[t])));
  // Each call consumes two of the four word-plus-constant sums in wk; the second call reads the
  // other two from a shuffled copy.
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// Message words t..t+3 from the four groups before them.
QUORVEL_SHA_TARGET inline __m128i shaNextWords(__m128i w16, __m128i w12, __m128i w8, __m128i w4) {
  // msg1 and msg2 compute the two sigma parts of the schedule; the alignr term supplies the words
  // from seven positions back.
  const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4));
  return _mm_sha256msg2_epu32(partial, w4);
}

// Called only when sha256CpuHasShaInstructions returned true. It reads and writes state in the
// same a..h order as portableBlocks, so either routine can continue a hash the other began.
QUORVEL_SHA_TARGET void shaInstructionBlocks(uint32_t* state, const uint8_t* p, size_t blocks) {
  // Big-endian message words.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // State words a..h into the (F,E,B,A) and (H,G,D,C) lanes the instructions work on.
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    // Kept for the feed-forward addition once the block's 64 rounds are done.
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    const auto* in = reinterpret_cast<const __m128i*>(p);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in), byteSwap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteSwap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteSwap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteSwap);
    shaFourRounds(abef, cdgh, w0, 0);
    shaFourRounds(abef, cdgh, w1, 4);
    shaFourRounds(abef, cdgh, w2, 8);
    shaFourRounds(abef, cdgh, w3, 12);
    // Three passes of sixteen rounds cover rounds 16 to 63. The four vectors form a ring of
    // sixteen words, each replaced in turn by the group that comes four positions later.
    for (int t = 16; t < 64; t += 16) {
      w0 = shaNextWords(w0, w1, w2, w3);
      shaFourRounds(abef, cdgh, w0, t);
      w1 = shaNextWords(w1, w2, w3, w0);
      shaFourRounds(abef, cdgh, w1, t + 4);
      w2 = shaNextWords(w2, w3, w0, w1);
      shaFourRounds(abef, cdgh, w2, t + 8);
      w3 = shaNextWords(w3, w0, w1, w2);
      shaFourRounds(abef, cdgh, w3, t + 12);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  // And back to a..h.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  // The state goes back to plain a..h order before returning, so state_ never holds the packed
  // lane layout between calls.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

// Chosen at the first hash, not at start-up: a command that hashes nothing never probes the
// processor. Constant-initialised, so it adds nothing to the start.
std::atomic<BlockRoutine> gBlockRoutine{nullptr};

// Two threads that arrive here together may both run the selection; each computes and stores the
// same routine.
BlockRoutine blockRoutine() {
  BlockRoutine r = gBlockRoutine.load(std::memory_order_relaxed);
  if (r == nullptr) {
    detail::sha256SelectBlockRoutine(true);
    r = gBlockRoutine.load(std::memory_order_relaxed);
  }
  return r;
}

} // namespace

namespace detail {

// Requires both SSE4.1, which cpuid leaf 1 reports, and SHA, which leaf 7 subleaf 0 reports. On
// other architectures it is always false.
bool sha256CpuHasShaInstructions() {
#ifdef QUORVEL_SHA_INSTRUCTIONS
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_SSE4_1) == 0)
    return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
    return false;
  return (ebx & bit_SHA) != 0;
#else
  return false;
#endif
}

// Passing false forces the portable routine even on a processor with the instructions. Because
// both routines share one state layout, switching between hashes does not change any digest.
void sha256SelectBlockRoutine(bool useShaInstructions) {
  BlockRoutine r = portableBlocks;
#ifdef QUORVEL_SHA_INSTRUCTIONS
  if (useShaInstructions && sha256CpuHasShaInstructions())
    r = shaInstructionBlocks;
#else
  (void)useShaInstructions;
#endif
  gBlockRoutine.store(r, std::memory_order_relaxed);
}

} // namespace detail

Sha256::Sha256() {
  reset();
}

// Restores the initial hash value and empties the buffer, leaving the object ready for a new
// message.
void Sha256::reset() {
  state_ = kInitial;
  used_ = 0;
  length_ = 0;
}

// Works in three stages: it tops up a partly filled buffer, hashes whole blocks directly from the
// input without copying, and stores the remainder. With used_=10 and 150 bytes of input, 54 bytes
// complete the buffered block, one 64-byte block is hashed from the input, and 32 bytes are kept
// with used_=32.
void Sha256::update(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  if (n == 0)
    return;
  length_ += n;
  if (used_ > 0) {
    const size_t take = std::min(n, block_.size() - used_);
    std::memcpy(block_.data() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    // If the input did not fill the block, nothing is hashed yet and n is already zero.
    if (used_ < block_.size())
      return;
    blockRoutine()(state_.data(), block_.data(), 1);
    used_ = 0;
  }
  if (n >= 64) {
    blockRoutine()(state_.data(), p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) {
    std::memcpy(block_.data(), p, n);
    used_ = n;
  }
}

// The tail is sized for the largest case. When used_=56 the padding spills into a second block,
// needing 64 padding bytes plus 8 length bytes, which is 72.
std::array<uint8_t, 32> Sha256::finish() {
  // Padding: a one bit, zeros up to 56 bytes into a block, and the length in bits.
  const uint64_t bits = length_ * 8;
  uint8_t tail[72] = {0x80};
  // zeros counts the 0x80 byte too. With used_=10 it is 46, and the tail of 54 bytes ends the
  // block at exactly 64; with used_=60 it is 60, and the 68 bytes end the second block at 128.
  const size_t zeros = (used_ < 56 ? 56 : 120) - used_;
  for (int i = 0; i < 8; ++i)
    tail[zeros + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // bits was taken before this update adds the tail's bytes to length_, so the encoded length
  // covers only the message.
  update(std::string_view(reinterpret_cast<const char*>(tail), zeros + 8));
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  // A second finish without updates in between gives the digest of the empty message.
  reset();
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256Hex(std::string_view data) {
  const auto d = sha256(data);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> sha256FileHex(const std::filesystem::path& path) {
  Sha256 h;
  // A 64 KiB buffer on the stack receives each piece; the callback always returns true.
  char buf[65536];
  TRY(readRegularFileInPieces(path, kMaxHashedFileSize, buf, sizeof buf,
                              [&h](std::string_view piece) {
                                h.update(piece);
                                return true;
                              }));
  const auto d = h.finish();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// ---------------------------------------------------------------------------------------
// Hex and base64

std::string hexEncode(std::string_view bytes) {
  // Two digits per byte, high nibble first: 0xAB becomes "ab".
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Exact size: every started group of three bytes gives four characters, so 4 bytes give 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // With one byte left, 12 bits give two characters, and "==" fills the group. With two left, 18
  // bits give three characters and one '='.
  if (rest == 1) {
    const uint32_t v = at(i) << 16;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// encoding/base64 StdEncoding.DecodeString: padding required, CR and LF skipped anywhere.
Result<std::string> base64Decode(std::string_view src) {
  // The position is a byte offset into src, including any skipped CR or LF.
  auto corrupt = [](size_t at) {
    return fail("illegal base64 data at input byte " + std::to_string(at));
  };
  auto decodeChar = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  auto isNewline = [](char c) { return c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  // Each pass reads one quantum of four significant characters and writes up to three bytes.
  while (true) {
    int dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input ending on a quantum boundary is complete. A partial quantum without padding is an
        // error at si - j, so "QUJ" fails at 0.
        if (j == 0)
          return out;
        return corrupt(si - j);
      }
      const char in = src[si++];
      const int v = decodeChar(in);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // j is unsigned: at j=0 this wraps, and the loop's ++j brings it back to 0, so the newline
        // takes no slot.
        --j;
        continue;
      }
      if (in != '=')
        return corrupt(si - 1);
      // Padding: only after two or three characters of the quantum.
      if (j == 0 || j == 1)
        return corrupt(si - 1);
      // After two characters a second '=' must follow, with newlines allowed between the two.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si]))
          ++si;
        if (si == src.size())
          return corrupt(src.size());
        if (src[si] != '=')
          return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si]))
        ++si;
      // After padding, only newlines may follow; anything else is an error at its position.
      if (si < src.size())
        return corrupt(si); // trailing garbage
      // Two characters decode to one byte, and three decode to two.
      dlen = j;
      end = true;
      break;
    }
    // Unfilled slots of dbuf stay zero, and the low bits of a padded quantum are dropped without
    // being checked.
    const uint32_t val = static_cast<uint32_t>(dbuf[0]) << 18 |
                         static_cast<uint32_t>(dbuf[1]) << 12 |
                         static_cast<uint32_t>(dbuf[2]) << 6 | static_cast<uint32_t>(dbuf[3]);
    out += static_cast<char>(val >> 16 & 0xFF);
    if (dlen >= 3)
      out += static_cast<char>(val >> 8 & 0xFF);
    if (dlen == 4)
      out += static_cast<char>(val & 0xFF);
    if (end)
      return out;
  }
}

// ---------------------------------------------------------------------------------------
// Random bytes and UUIDs

// The kernel's CSPRNG (getrandom blocks only until it is first seeded).
std::string randomBytes(size_t n) {
  // For n=0 getrandom is never called and the result is empty.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop asks again for the remainder until
    // n bytes have arrived.
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR)
      continue;
    // No entropy means no safe identifiers or names; refuse to go on.
    if (r <= 0)
      std::abort();
    got += static_cast<size_t>(r);
  }
  return out;
}

namespace {
// Writes the 8-4-4-4-12 form: a dash comes before bytes 4, 6, 8 and 10, giving 36 characters.
std::string formatUUID(const uint8_t (&b)[16]) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}
} // namespace

std::string newUUIDv4() {
  const std::string r = randomBytes(16);
  uint8_t b[16];
  for (int i = 0; i < 16; ++i)
    b[i] = static_cast<uint8_t>(r[static_cast<size_t>(i)]);
  // The high nibble of byte 6 becomes 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40); // version 4
  // The top two bits of byte 8 become binary 10.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
  return formatUUID(b);
}

// Accepts the 36-character form, the same form with a case-insensitive "urn:uuid:" prefix or
// enclosing characters, or 32 bare hex digits. It returns the lowercase dashed form and does not
// check the version or variant bits.
Result<std::string> parseUUID(std::string_view s) {
  uint8_t b[16];
  // Reads the two hex digits at at and at+1 into one byte. Every caller has already checked
  // s.size(), so both reads are within s.
  auto pair = [&](size_t at, uint8_t& out) {
    const int hi = textinternal::hexDigitValue(s[at]);
    const int lo = textinternal::hexDigitValue(s[at + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out = static_cast<uint8_t>(hi << 4 | lo);
    return true;
  };
  switch (s.size()) {
  case 36:
    break;
  case 36 + 9: {
    static constexpr std::string_view kURN = "urn:uuid:";
    for (size_t i = 0; i < kURN.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      if (c != kURN[i])
        return fail("invalid urn prefix: " + goQuote(s.substr(0, 9)));
    }
    s.remove_prefix(9);
    break;
  }
  case 36 + 2:
    // {xxxxxxxx-...}: like the reference parser, the enclosing characters are not checked.
    s = s.substr(1, 36);
    break;
  case 32:
    // Without dashes, byte i comes from digits 2i and 2i+1.
    for (size_t i = 0; i < 16; ++i) {
      if (!pair(i * 2, b[i]))
        return fail("invalid UUID format");
    }
    return formatUUID(b);
  default:
    return fail("invalid UUID length: " + std::to_string(s.size()));
  }
  // Only these four positions are checked here; every other character must be a hex digit, which
  // pair checks below.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return fail("invalid UUID format");
  }
  // The start of each byte's two digits, stepping over the dashes at 8, 13, 18 and 23. Byte 4
  // starts at 9, just after the first dash.
  static constexpr size_t kOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                          19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    if (!pair(kOffsets[i], b[i]))
      return fail("invalid UUID format");
  }
  return formatUUID(b);
}

} // namespace base
