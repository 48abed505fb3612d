/*
 * Measures text the way a terminal draws it. runeWidth classifies a code point: control characters
 * take 0 columns and low code points 1, while the rest are looked up by binary search in sorted
 * range tables. stringWidth and truncateToWidth walk UTF-8 text rune by rune. They use
 * escapeLength to step over escape sequences whole, so those count no columns.
 */
#include "platform/terminal/width.h"

#include <algorithm>

#include "base/text.h"

namespace platform::terminal {
namespace {

#include "platform/terminal/width_tables.inc"

// The ranges are sorted inclusive pairs. upper_bound finds the first range starting after r, and
// only the range before it can contain r. With {10,20},{30,40}, r=35 lands back on {30,40} and is
// inside it; r=25 lands on {10,20} and is past its end.
template <size_t N> bool inRanges(const char32_t (&ranges)[N][2], char32_t r) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                             [](char32_t v, const char32_t(&range)[2]) { return v < range[0]; });
  if (it == std::begin(ranges))
    return false;
  --it;
  return r <= (*it)[1];
}

} // namespace

int runeWidth(char32_t r) {
  // C0 controls, DEL and C1 controls take no column.
  if (r < 0x20 || (r >= 0x7F && r < 0xA0))
    return 0;
  if (r < 0x300)
    return 1;
  if (inRanges(kZeroWidthRanges, r))
    return 0;
  if (inRanges(kWideRanges, r))
    return 2;
  return 1;
}

size_t escapeLength(std::string_view s) {
  if (s.empty() || s[0] != '\x1b')
    return 0;
  if (s.size() == 1)
    return 1;
  if (s[1] == '[') {
    // CSI: parameters and intermediates, then one final byte in 0x40-0x7E.
    for (size_t i = 2; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7E)
        return i + 1;
    }
    return s.size();
  }
  if (s[1] == ']') {
    // OSC: ended by BEL or ESC backslash.
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a')
        return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')
        return i + 2;
    }
    return s.size();
  }
  // Any other ESC is taken together with the one byte after it.
  return 2;
}

size_t stringWidth(std::string_view s) {
  size_t w = 0;
  while (!s.empty()) {
    if (size_t n = escapeLength(s)) {
      s.remove_prefix(n);
      continue;
    }
    auto [r, size] = base::decodeRune(s);
    w += runeWidth(r);
    s.remove_prefix(size);
  }
  return w;
}

// "a\n" gives {"a", ""}; the text after the last '\n' always becomes a line.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      return lines;
    }
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

size_t blockWidth(std::string_view s) {
  size_t w = 0;
  for (const auto& line : splitLines(s))
    w = std::max(w, stringWidth(line));
  return w;
}

std::string truncateToWidth(std::string_view s, size_t width) {
  std::string out;
  size_t w = 0;
  bool full = false;
  while (!s.empty()) {
    if (size_t n = escapeLength(s)) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    auto [r, size] = base::decodeRune(s);
    size_t rw = runeWidth(r);
    // Once one rune does not fit, `full` stays set, so a narrower rune later on is not drawn after
    // the gap.
    if (full || w + rw > width) {
      // Past the edge: keep scanning so trailing escape sequences (resets) still apply.
      full = true;
      s.remove_prefix(size);
      continue;
    }
    w += rw;
    out.append(s.substr(0, size));
    s.remove_prefix(size);
  }
  return out;
}

} // namespace platform::terminal
