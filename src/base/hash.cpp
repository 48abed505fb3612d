#include "base/hash.h"

// The direct SHA-256 functions, not EVP: EVP (and RAND_bytes) pull OpenSSL's whole provider
// framework into the static release binary, whose relocated tables then cost ~100 page faults
// at every start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/files.h"
#include "base/text.h"
#include "base/text_internal.h"

namespace base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
} // namespace

// ---------------------------------------------------------------------------------------
// SHA-256

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  SHA256_Init(&impl_->ctx);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (!data.empty())
    SHA256_Update(&impl_->ctx, data.data(), data.size());
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  SHA256_Final(out.data(), &impl_->ctx);
  // Ready for another message.
  SHA256_Init(&impl_->ctx);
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
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(pathError("open", path, errno));
  Sha256 h;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0)
      break;
    h.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  const auto d = h.finish();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// ---------------------------------------------------------------------------------------
// Hex and base64

std::string hexEncode(std::string_view bytes) {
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
  while (true) {
    int dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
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
        --j;
        continue;
      }
      if (in != '=')
        return corrupt(si - 1);
      // Padding: only after two or three characters of the quantum.
      if (j == 0 || j == 1)
        return corrupt(si - 1);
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
      if (si < src.size())
        return corrupt(si); // trailing garbage
      dlen = j;
      end = true;
      break;
    }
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
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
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
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40); // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
  return formatUUID(b);
}

Result<std::string> parseUUID(std::string_view s) {
  uint8_t b[16];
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
    for (size_t i = 0; i < 16; ++i) {
      if (!pair(i * 2, b[i]))
        return fail("invalid UUID format");
    }
    return formatUUID(b);
  default:
    return fail("invalid UUID length: " + std::to_string(s.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return fail("invalid UUID format");
  }
  static constexpr size_t kOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                          19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    if (!pair(kOffsets[i], b[i]))
      return fail("invalid UUID format");
  }
  return formatUUID(b);
}

} // namespace base
