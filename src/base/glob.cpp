#include "base/glob.h"

#include "base/text.h"

namespace base {

const Error& ErrBadPattern() {
  static const Error e = Error::sentinel("syntax error in pattern");
  return e;
}

namespace {

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// The next run of single-character operators, possibly preceded by stars.
Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size())
        ++i; // a dangling escape is reported by matchChunk
    } else if (ch == '[') {
      inRange = true;
    } else if (ch == ']') {
      inRange = false;
    } else if (ch == '*' && !inRange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// A possibly escaped character inside a class.
bool getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']')
    return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty())
      return false;
  }
  auto [rune, n] = decodeRune(chunk);
  r = rune;
  chunk.remove_prefix(n);
  if ((rune == 0xFFFD && n == 1) || chunk.empty())
    return false;
  return true;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Whether `chunk` matches the start of `s`. After a mismatch the rest of the chunk is still
// read so that a malformed pattern is always reported.
Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s, bool slashIsSpecial) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty())
      failed = true;
    switch (chunk[0]) {
    case '[': {
      char32_t r = 0;
      if (!failed) {
        auto [rune, n] = decodeRune(s);
        r = rune;
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      while (true) {
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0, hi = 0;
        if (!getEsc(chunk, lo))
          return fail(ErrBadPattern());
        hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!getEsc(chunk, hi))
            return fail(ErrBadPattern());
        }
        if (lo <= r && r <= hi)
          match = true;
        ++nrange;
      }
      if (match == negated)
        failed = true;
      break;
    }
    case '?':
      if (!failed) {
        if (slashIsSpecial && s[0] == '/')
          failed = true;
        s.remove_prefix(decodeRune(s).size);
      }
      chunk.remove_prefix(1);
      break;
    case '\\':
      chunk.remove_prefix(1);
      if (chunk.empty())
        return fail(ErrBadPattern());
      [[fallthrough]];
    default:
      if (!failed) {
        if (chunk[0] != s[0])
          failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed)
    return ChunkMatch{};
  return ChunkMatch{true, s};
}

Result<bool> match(std::string_view pattern, std::string_view name, bool slashIsSpecial) {
  while (!pattern.empty()) {
    const Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest, up to a '/' when slashes are special.
      return !slashIsSpecial || name.find('/') == std::string_view::npos;
    }
    TRY_ASSIGN(const ChunkMatch m, matchChunk(c.chunk, name, slashIsSpecial));
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    bool advanced = false;
    if (c.star) {
      // Let the star take one more byte each time (never a '/' when slashes are special).
      for (size_t i = 0; i < name.size() && !(slashIsSpecial && name[i] == '/'); ++i) {
        TRY_ASSIGN(const ChunkMatch t, matchChunk(c.chunk, name.substr(i + 1), slashIsSpecial));
        if (t.ok) {
          if (pattern.empty() && !t.rest.empty())
            continue;
          name = t.rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced)
      continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      const Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      TRY(matchChunk(rest.chunk, "", slashIsSpecial));
    }
    return false;
  }
  return name.empty();
}

} // namespace

Result<bool> globMatch(std::string_view pattern, std::string_view text) {
  return match(pattern, text, true);
}

Result<bool> globMatchAcrossSlash(std::string_view pattern, std::string_view text) {
  return match(pattern, text, false);
}

} // namespace base
