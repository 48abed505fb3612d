#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/text_internal.h"

namespace base {

namespace {

#include "base/unicode_tables.inc"

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

void appendHexByte(std::string& out, unsigned char b) {
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// time's own quoting for its error messages: ASCII kept, everything else as \x bytes.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, size] = decodeRune(s.substr(i));
    if (r >= 0x80 || r < 0x20) {
      size_t width = size;
      if (r == kRuneError) {
        width = 1;
        if (i + 2 < s.size() && s.substr(i, 3) == "\xEF\xBF\xBD")
          width = 3;
      }
      for (size_t j = 0; j < width; ++j) {
        out += "\\x";
        appendHexByte(out, static_cast<unsigned char>(s[i + j]));
      }
      i += width;
      continue;
    }
    if (r == '"' || r == '\\')
      out += '\\';
    out += static_cast<char>(r);
    i += size;
  }
  out += '"';
  return out;
}

int foldClass(char32_t r) {
  if (r < 0x80) {
    if (r >= 'a' && r <= 'z')
      return static_cast<int>(r - 32);
    return static_cast<int>(r);
  }
  for (const auto& run : kFoldRuns) {
    if (r < run.lo)
      break;
    if (r <= run.hi && (r - run.lo) % static_cast<char32_t>(run.stride) == 0) {
      return static_cast<int>(r) + run.delta;
    }
  }
  return static_cast<int>(r);
}

// The simple lower-case mapping of a rune beyond ASCII (the rune itself when it has none).
char32_t lowerRune(char32_t r) {
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), r,
                             [](char32_t v, const FoldRun& run) { return v < run.lo; });
  if (it == std::begin(kLowerRuns))
    return r;
  const FoldRun& run = *(it - 1);
  if (r > run.hi || (r - run.lo) % static_cast<char32_t>(run.stride) != 0)
    return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + run.delta);
}

size_t utf8Length(char32_t r) {
  return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
}

} // namespace

// ---------------------------------------------------------------------------------------
// UTF-8

DecodedRune decodeRune(std::string_view s) {
  if (s.empty())
    return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80)
    return {b0, 1};
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF; // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F; // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need)
    return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h)
      return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void appendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF)
    r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s.substr(i));
    if (r == kRuneError && size == 1)
      return false;
    i += size;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inInvalid = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s.substr(i));
    if (r == kRuneError && size == 1) {
      if (!inInvalid)
        out += "\xEF\xBF\xBD";
      inInvalid = true;
    } else {
      out.append(s.substr(i, size));
      inInvalid = false;
    }
    i += size;
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n)
    i += decodeRune(s.substr(i)).size;
  return n;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case ' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return r >= 0x2000 && r <= 0x200A;
  }
}

bool isPrintRune(char32_t r) {
  const auto* end = std::end(kPrintRanges);
  const auto* it = std::upper_bound(std::begin(kPrintRanges), end, r,
                                    [](char32_t v, const auto& range) { return v < range[0]; });
  if (it == std::begin(kPrintRanges))
    return false;
  --it;
  return r <= (*it)[1];
}

// ---------------------------------------------------------------------------------------
// %q

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s.substr(i));
    if (size == 1 && r == kRuneError) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += size;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintRune(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < ' ' || r == 0x7F) {
        out += "\\x";
        appendHexByte(out, static_cast<unsigned char>(r));
      } else if (r < 0x10000) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
          out += kLowerHex[(r >> shift) & 0xF];
      } else {
        out += "\\U";
        for (int shift = 28; shift >= 0; shift -= 4)
          out += kLowerHex[(r >> shift) & 0xF];
      }
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------
// Durations

namespace {

// Writes the fraction of v/10^prec (".12345") into the tail ending at `w`, without
// trailing zeros and without the point when the fraction is zero.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print)
      buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print)
    buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

} // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg)
    u = 0 - u;

  if (u < 1000000000ULL) {
    int prec;
    buf[--w] = 's';
    if (u == 0)
      return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      w -= 2;
      std::memcpy(buf + w, "\xC2\xB5", 2); // µ
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg)
    buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  constexpr uint64_t kLimit = 1ULL << 63;
  auto invalid = [&] { return fail("time: invalid duration " + timeQuote(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0")
    return std::chrono::nanoseconds(0);
  if (s.empty())
    return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || isDigit(s[0])))
      return invalid();
    // [0-9]*
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10)
        return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit)
        return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // (\.[0-9]*)?
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow)
          continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post)
      return invalid();
    // unit
    size_t k = 0;
    for (; k < s.size() && !(s[k] == '.' || isDigit(s[k])); ++k) {
    }
    if (k == 0)
      return fail("time: missing unit in duration " + timeQuote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return fail("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));
    }
    if (v > kLimit / unit)
      return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit)
        return invalid();
    }
    d += v;
    if (d > kLimit)
      return invalid();
  }
  if (neg)
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1)
    return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// ---------------------------------------------------------------------------------------
// Numbers

namespace textinternal {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

ShortestDecimal shortestDecimal(double v) {
  ShortestDecimal out;
  out.negative = std::signbit(v);
  if (v == 0)
    return out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.')
      out.digits += c;
  }
  int exp = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp);
  out.dp = exp + 1;
  return out;
}

std::string formatE(const ShortestDecimal& d) {
  std::string out;
  if (d.negative)
    out += '-';
  const std::string digits = d.digits.empty() ? "0" : d.digits;
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0)
    exp = -exp;
  if (exp < 10)
    out += '0';
  out += std::to_string(exp);
  return out;
}

std::string formatF(const ShortestDecimal& d) {
  std::string out;
  if (d.negative)
    out += '-';
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i)
      out += i < nd ? d.digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  const int prec = std::max(nd - d.dp, 0);
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

} // namespace textinternal

namespace {
std::string nonFinite(double v) {
  if (std::isnan(v))
    return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}
} // namespace

std::string formatFloat(double v) {
  if (!std::isfinite(v))
    return nonFinite(v);
  const auto d = textinternal::shortestDecimal(v);
  if (d.digits.empty())
    return textinternal::formatF(d);
  // strconv 'g' with the shortest precision decides on a precision of 6.
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= 6) {
    // %e with the shortest digits, and %g drops nothing further.
    return textinternal::formatE(d);
  }
  return textinternal::formatF(d);
}

std::string formatFixed(double v, int precision) {
  if (!std::isfinite(v))
    return nonFinite(v);
  if (precision < 0)
    precision = 0;
  std::string buf(static_cast<size_t>(400 + precision), '\0');
  auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  buf.resize(static_cast<size_t>(res.ptr - buf.data()));
  return buf;
}

namespace {

// The mantissa of a number in Go's grammar: digits with an optional point, or (hex) hex digits
// with underscores only between digits. Appends the digits and point to `clean`, leaves `i` at
// the exponent letter or the end; nullopt when malformed, else whether an exponent follows.
std::optional<bool> scanFloatMantissa(std::string_view t, bool hex, size_t& i, std::string& clean) {
  bool sawDigit = false, sawDot = false, sawExp = false;
  char prev = hex ? 'x' : 0; // for underscore placement
  for (; i < t.size(); ++i) {
    char c = t[i];
    const bool isDec = c >= '0' && c <= '9';
    const bool isHexDigit = isDec || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (c == '_') {
      if (!hex)
        return std::nullopt;
      const bool prevOK = prev == 'x' || (prev != '_' && prev != '.' && prev != 0);
      if (!prevOK)
        return std::nullopt;
      prev = '_';
      continue;
    }
    if (c == '.' && !sawDot) {
      if (prev == '_')
        return std::nullopt;
      sawDot = true;
      prev = '.';
      clean += c;
      continue;
    }
    if (hex ? isHexDigit : isDec) {
      sawDigit = true;
      prev = c;
      clean += c;
      continue;
    }
    if (hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E')) {
      if (prev == '_')
        return std::nullopt;
      sawExp = true;
      break;
    }
    return std::nullopt;
  }
  if (!sawDigit || prev == '_')
    return std::nullopt;
  return sawExp;
}

// The exponent after its letter at `t[i]`: a sign and decimal digits (underscores allowed in
// the hex form), saturated far beyond any double's range.
std::optional<int64_t> scanFloatExponent(std::string_view t, size_t i, bool hex) {
  ++i;
  bool eneg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    eneg = t[i] == '-';
    ++i;
  }
  if (i >= t.size())
    return std::nullopt;
  int64_t exp = 0;
  bool any = false;
  for (; i < t.size(); ++i) {
    if (t[i] == '_' && hex)
      continue;
    if (t[i] < '0' || t[i] > '9')
      return std::nullopt;
    any = true;
    if (exp < 100000)
      exp = exp * 10 + (t[i] - '0');
  }
  if (!any)
    return std::nullopt;
  return eneg ? -exp : exp;
}

// The value of the cleaned mantissa `clean` times the exponent: underflow rounds to zero
// without an error; overflow is an error.
std::optional<double> convertFloat(std::string clean, bool hex, int64_t exp) {
  clean += hex ? 'p' : 'e';
  clean += std::to_string(exp);
  double value = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value,
                             hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ptr != clean.data() + clean.size())
    return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    int64_t mag = exp;
    const size_t firstNonZero = clean.find_first_not_of("0.");
    const size_t dot = clean.find('.');
    const size_t intEnd = dot == std::string::npos ? clean.find_first_of("ep") : dot;
    if (firstNonZero == std::string::npos || clean[firstNonZero] == 'e' ||
        clean[firstNonZero] == 'p') {
      return 0.0;
    }
    const int64_t pos = static_cast<int64_t>(intEnd) - static_cast<int64_t>(firstNonZero);
    mag += hex ? pos * 4 : pos;
    if (mag > 0)
      return std::nullopt;
    return 0.0;
  }
  if (res.ec != std::errc() || std::isinf(value))
    return std::nullopt;
  return value;
}

} // namespace

std::optional<double> parseFloat(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  auto lower = toLower(t);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") {
    if (t.size() != s.size())
      return std::nullopt; // no sign on NaN
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Go's grammar: digits with an optional point and exponent, or 0x hex mantissa with a
  // mandatory p exponent.
  const bool hex = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  std::string clean;
  size_t i = hex ? 2 : 0;
  auto sawExp = scanFloatMantissa(t, hex, i, clean);
  if (!sawExp)
    return std::nullopt;
  int64_t exp = 0;
  if (*sawExp) {
    auto e = scanFloatExponent(t, i, hex);
    if (!e)
      return std::nullopt;
    exp = *e;
  } else if (hex) {
    return std::nullopt; // hex mantissa needs a p exponent
  }
  auto value = convertFloat(std::move(clean), hex, exp);
  if (!value)
    return std::nullopt;
  return neg ? -*value : *value;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True")
    return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size())
    return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = neg ? (1ULL << 63) : (1ULL << 63) - 1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (limit - digit) / 10)
      return std::nullopt;
    v = v * 10 + digit;
  }
  if (neg)
    return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

// ---------------------------------------------------------------------------------------
// Padding

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = runeCount(s);
  if (n < width)
    out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  const size_t n = runeCount(s);
  std::string out;
  if (n < width)
    out.append(width - n, ' ');
  out += s;
  return out;
}

// ---------------------------------------------------------------------------------------
// RFC 3339

namespace {

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

struct Civil {
  int64_t secs;  // seconds since the epoch
  int64_t nanos; // 0..999999999
};

Civil splitTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  int64_t secs = ns.count() / 1000000000;
  int64_t nanos = ns.count() % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  return {secs, nanos};
}

std::string formatBase(int64_t secs) {
  using namespace std::chrono;
  int64_t dayCount = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    dayCount -= 1;
  }
  const year_month_day ymd{sys_days{days{dayCount}}};
  char buf[64];
  const int year = static_cast<int>(ymd.year());
  std::string y;
  if (year < 0) {
    y = "-" + std::string(4 - std::min<size_t>(4, std::to_string(-year).size()), '0') +
        std::to_string(-year);
  } else {
    y = std::string(4 - std::min<size_t>(4, std::to_string(year).size()), '0') +
        std::to_string(year);
  }
  std::snprintf(buf, sizeof buf, "-%02u-%02uT%02d:%02d:%02d", static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return y + buf;
}

} // namespace

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
  return formatBase(splitTime(t).secs) + "Z";
}

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto c = splitTime(t);
  std::string out = formatBase(c.secs);
  if (c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(c.nanos));
    std::string f(frac);
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  return out + "Z";
}

namespace {

bool isDigitAt(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Reads an RFC 3339 time element by element, with Go's error texts for the element that
// failed.
class rfc3339Reader {
public:
  explicit rfc3339Reader(std::string_view value) : s_(value), quoted_(timeQuote(value)) {}

  Error cannot(std::string_view rest, std::string_view elem) const {
    return Error("parsing time " + quoted_ + " as " + timeQuote(kRFC3339) + ": cannot parse " +
                 timeQuote(rest) + " as " + timeQuote(elem));
  }
  Error outOfRange(std::string_view what) const {
    return Error("parsing time " + quoted_ + ": " + std::string(what) + " out of range");
  }
  Error extraText() const {
    return Error("parsing time " + quoted_ + ": extra text: " + timeQuote(s_));
  }
  bool atEnd() const { return s_.empty(); }

  Result<int> year() {
    if (s_.size() < 4 || !isDigitAt(s_, 0) || !isDigitAt(s_, 1) || !isDigitAt(s_, 2) ||
        !isDigitAt(s_, 3))
      return std::unexpected(cannot(s_, "2006"));
    const int y = (s_[0] - '0') * 1000 + (s_[1] - '0') * 100 + (s_[2] - '0') * 10 + (s_[3] - '0');
    s_.remove_prefix(4);
    return y;
  }

  Result<void> literal(char c) {
    if (s_.empty() || s_[0] != c)
      return std::unexpected(cannot(s_, std::string(1, c)));
    s_.remove_prefix(1);
    return {};
  }

  // Two digits (one where the layout element is not zero-padded, the hour) at most `max`.
  Result<int> field(std::string_view elem, bool fixed, int min, int max, std::string_view what) {
    const auto hold = s_;
    int out = 0;
    if (!isDigitAt(s_, 0) || (fixed && !isDigitAt(s_, 1)))
      return std::unexpected(cannot(hold, elem));
    if (!isDigitAt(s_, 1)) {
      out = s_[0] - '0';
      s_.remove_prefix(1);
    } else {
      out = (s_[0] - '0') * 10 + (s_[1] - '0');
      s_.remove_prefix(2);
    }
    if (out < min || out > max)
      return std::unexpected(outOfRange(what));
    return out;
  }

  // A fraction is accepted although the layout has none; nanoseconds, extra digits dropped.
  int64_t fraction() {
    if (s_.size() < 2 || (s_[0] != '.' && s_[0] != ',') || !isDigitAt(s_, 1))
      return 0;
    size_t n = 2;
    while (isDigitAt(s_, n))
      ++n;
    const size_t used = std::min<size_t>(n, 10);
    int64_t v = 0;
    for (size_t i = 1; i < used; ++i)
      v = v * 10 + (s_[i] - '0');
    for (size_t i = used; i < 10; ++i)
      v *= 10;
    s_.remove_prefix(n);
    return v;
  }

  // "Z" or "±hh:mm": seconds east of UTC.
  Result<int> zone() {
    if (!s_.empty() && s_[0] == 'Z') {
      s_.remove_prefix(1);
      return 0;
    }
    if (s_.size() < 6 || s_[3] != ':')
      return std::unexpected(cannot(s_, "Z07:00"));
    if (!isDigitAt(s_, 1) || !isDigitAt(s_, 2) || !isDigitAt(s_, 4) || !isDigitAt(s_, 5) ||
        (s_[0] != '+' && s_[0] != '-')) {
      return std::unexpected(cannot(s_.substr(6), "Z07:00")); // Go reports what follows
    }
    const int hh = (s_[1] - '0') * 10 + (s_[2] - '0');
    const int mm = (s_[4] - '0') * 10 + (s_[5] - '0');
    if (hh > 24)
      return std::unexpected(outOfRange("time zone offset hour"));
    if (mm > 60)
      return std::unexpected(outOfRange("time zone offset minute"));
    const int offset = (hh * 60 + mm) * 60;
    const bool west = s_[0] == '-';
    s_.remove_prefix(6);
    return west ? -offset : offset;
  }

private:
  std::string_view s_;
  std::string quoted_;
};

} // namespace

Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view value) {
  using namespace std::chrono;
  rfc3339Reader r(value);
  TRY_ASSIGN(const int year, r.year());
  TRY(r.literal('-'));
  TRY_ASSIGN(const int month, r.field("01", true, 1, 12, "month"));
  TRY(r.literal('-'));
  TRY_ASSIGN(const int day, r.field("02", true, 0, 31, "day"));
  TRY(r.literal('T'));
  TRY_ASSIGN(const int hour, r.field("15", false, 0, 23, "hour"));
  TRY(r.literal(':'));
  TRY_ASSIGN(const int minute, r.field("04", true, 0, 59, "minute"));
  TRY(r.literal(':'));
  TRY_ASSIGN(const int second, r.field("05", true, 0, 59, "second"));
  const int64_t nanos = r.fraction();
  TRY_ASSIGN(const int offset, r.zone());
  if (!r.atEnd())
    return std::unexpected(r.extraText());

  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || day < 1)
    return std::unexpected(r.outOfRange("day"));
  const auto dayCount = sys_days{ymd}.time_since_epoch().count();
  const int64_t secs =
      static_cast<int64_t>(dayCount) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // A time_point counts nanoseconds in 64 bits: years 1678 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs)
    return std::unexpected(r.outOfRange("year"));
  return system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds(secs * 1000000000 + nanos)));
}

// ---------------------------------------------------------------------------------------
// Strings

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, size] = decodeRune(s.substr(start));
    if (!isSpaceRune(r) || (r == kRuneError && size == 1))
      break;
    start += size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back over one rune: continuation bytes first, then its lead byte.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80)
      --b;
    auto [r, size] = decodeRune(s.substr(b, end - b));
    if (b + size != end) {
      // not a whole rune ending here: the last byte alone is invalid
      break;
    }
    if (!isSpaceRune(r) || (r == kRuneError && size == 1))
      break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toLowerUnicode(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size();) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z')
        out[i] = static_cast<char>(c + ('a' - 'A'));
      ++i;
      continue;
    }
    auto [r, size] = decodeRune(std::string_view(out).substr(i));
    char32_t lower = lowerRune(r); // an invalid byte decodes to U+FFFD, which has none
    if (lower != r && utf8Length(lower) == size) {
      std::string encoded;
      appendRune(encoded, lower);
      out.replace(i, size, encoded);
    }
    i += size;
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, size] = decodeRune(s.substr(i));
    const bool space = isSpaceRune(r) && !(r == kRuneError && size == 1);
    if (space) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos)
    out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per UTF-8 sequence; an invalid byte becomes U+FFFD, except in the last
    // element, which Go keeps as it is.
    for (size_t i = 0; i < s.size();) {
      auto [r, size] = decodeRune(s.substr(i));
      const bool last = i + size == s.size();
      out.emplace_back(r == kRuneError && !last ? std::string_view("\xEF\xBF\xBD")
                                                : s.substr(i, size));
      i += size;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos)
      break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      out += sep;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Go inserts `to` before every rune and at the end.
    out += to;
    for (size_t i = 0; i < s.size();) {
      const size_t size = decodeRune(s.substr(i)).size;
      out.append(s.substr(i, size));
      out += to;
      i += size;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(from, start);
    if (pos == std::string_view::npos)
      break;
    out.append(s.substr(start, pos - start));
    out += to;
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, sa] = decodeRune(a.substr(i));
    auto [rb, sb] = decodeRune(b.substr(j));
    i += sa;
    j += sb;
    if (ra == rb)
      continue;
    if (foldClass(ra) != foldClass(rb))
      return false;
  }
  return i == a.size() && j == b.size();
}

std::vector<std::string> dropConsecutiveDuplicateLines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::string last;
  for (const std::string& line : lines) {
    std::string trimmed = trimSpace(line);
    if (!kept.empty() && trimmed == last)
      continue;
    kept.push_back(line);
    last = std::move(trimmed);
  }
  return kept;
}

bool containsAny(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

std::vector<std::string> headTailLines(const std::vector<std::string>& lines, size_t head,
                                       size_t tail, std::string_view marker) {
  if (lines.empty())
    return {};
  if (head + tail >= lines.size())
    return dropConsecutiveDuplicateLines(lines);
  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(head));
  out.emplace_back(marker);
  out.insert(out.end(), lines.end() - static_cast<std::ptrdiff_t>(tail), lines.end());
  return dropConsecutiveDuplicateLines(out);
}

} // namespace base
