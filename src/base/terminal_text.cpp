#include "base/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

// The length of the valid UTF-8 sequence at `i` and its code point, or 0 when invalid.
size_t decodeRuneAt(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size())
    return 0;
  uint32_t c = n == 1 ? b : b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xc0) != 0x80)
      return 0;
    c = (c << 6) | (cont & 0x3f);
  }
  static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < minimum[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
    return 0;
  *cp = c;
  return n;
}

bool isTerminalControl(uint32_t cp) {
  return (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7f && cp <= 0x9f);
}

// Bidirectional embeddings, overrides and isolates, zero-width characters and the byte order
// mark: invisible, yet they can make a text read differently from what it is.
bool isInvisibleFormatting(uint32_t cp) {
  return (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

void appendEscaped(std::string& out, uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, cp < 0x80 ? "\\x%02x" : "\\u%04x", cp);
  out += buf;
}

std::string clean(std::string_view text, bool visible) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = decodeRuneAt(text, i, &cp);
    if (n == 0) {
      if (visible) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
        out += buf;
      } else {
        out += "\xEF\xBF\xBD";
      }
      ++i;
      continue;
    }
    if (isTerminalControl(cp)) {
      if (visible)
        appendEscaped(out, cp);
    } else if (visible && isInvisibleFormatting(cp)) {
      appendEscaped(out, cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

} // namespace

std::string stripTerminalControls(std::string_view text) {
  return clean(text, false);
}

std::string escapeTerminalControls(std::string_view text) {
  return clean(text, true);
}

std::string escapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const size_t cut = text.find_first_of("\r\n");
    out += clean(text.substr(0, cut), true);
    if (cut == std::string_view::npos)
      return out;
    out += text[cut] == '\n' ? "\\n" : "\\r";
    text.remove_prefix(cut + 1);
  }
}

std::string judgedText(std::string_view text, size_t limit) {
  // Bidirectional and zero-width characters are shown too: an error line must read as sent.
  if (text.size() <= limit)
    return escapeInvisibleFormatting(clean(text, false));
  size_t cut = limit;
  // Back to the first byte of a character: never half of one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return escapeInvisibleFormatting(clean(text.substr(0, cut), false)) + "… (" +
         std::to_string(text.size() - cut) + " more bytes not shown)";
}

std::string escapeInvisibleFormatting(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = decodeRuneAt(text, i, &cp);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (isInvisibleFormatting(cp))
      appendEscaped(out, cp);
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

} // namespace base
