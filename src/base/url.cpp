#include "base/url.h"

#include <algorithm>

#include "base/text.h"
#include "base/text_internal.h"

namespace base {

namespace {

enum class Mode { QueryComponent, PathSegment, Path };

bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return false;
  switch (c) {
  case '-':
  case '_':
  case '.':
  case '~':
    return false;
  case '$':
  case '&':
  case '+':
  case ',':
  case '/':
  case ':':
  case ';':
  case '=':
  case '?':
  case '@':
    switch (mode) {
    case Mode::QueryComponent:
      return true;
    case Mode::PathSegment:
      return c == '/' || c == ';' || c == ',' || c == '?';
    case Mode::Path:
      return c == '?';
    }
    return true;
  default:
    return true;
  }
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || textinternal::hexDigitValue(s[i + 1]) < 0 ||
          textinternal::hexDigitValue(s[i + 2]) < 0) {
        return fail("invalid URL escape " + goQuote(s.substr(i, 3)));
      }
      out += static_cast<char>(textinternal::hexDigitValue(s[i + 1]) << 4 |
                               textinternal::hexDigitValue(s[i + 2]));
      i += 3;
    } else if (s[i] == '+' && plusIsSpace) {
      out += ' ';
      ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

} // namespace

std::string queryEscape(std::string_view s) {
  return escape(s, Mode::QueryComponent);
}

std::string pathEscape(std::string_view s) {
  return escape(s, Mode::PathSegment);
}

Result<std::string> queryUnescape(std::string_view s) {
  return unescape(s, true);
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty())
      out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

std::string encodeQuerySorted(const std::multimap<std::string, std::string>& values) {
  // std::multimap already orders keys bytewise and keeps each key's values in insertion order.
  std::vector<std::pair<std::string, std::string>> pairs(values.begin(), values.end());
  return encodeQuery(pairs);
}

Result<URLParts> parseURL(std::string_view raw) {
  auto error = [&](const std::string& why) { return fail("parse " + goQuote(raw) + ": " + why); };
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      return error("net/url: invalid control character in URL");
  }
  URLParts parts;
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), false);
    if (!frag)
      return error(frag.error().message());
    parts.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // scheme: a letter, then letters, digits, + - . up to ':'
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter)
      continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0)
        break;
      continue;
    }
    if (c == ':') {
      if (i == 0)
        return error("missing protocol scheme");
      parts.scheme = toLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      auto user = unescape(authority.substr(0, at), false);
      if (!user)
        return error(user.error().message());
      parts.user = *user;
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with("[")) {
      const size_t close = host.find(']');
      if (close == std::string_view::npos)
        return error("missing ']' in host");
      const std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          return error("invalid port " + goQuote(after) + " after host");
        }
        port = after.substr(1);
      }
      host = host.substr(1, close - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return error("invalid port " + goQuote(":" + std::string(port)) + " after host");
    }
    for (char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '`' || c == '{' || c == '}' ||
          c == '|' || c == '\\' || c == '^') {
        return error("invalid character " + goQuote(std::string(1, c)) + " in host name");
      }
    }
    auto h = unescape(host, false);
    if (!h)
      return error(h.error().message());
    parts.host = *h;
    parts.port = std::string(port);
  }
  auto path = unescape(rest, false);
  if (!path)
    return error(path.error().message());
  parts.path = *path;
  return parts;
}

std::string withoutUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return std::string(url);
  const size_t authorityStart = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos)
    authorityEnd = url.size();
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, authorityStart)) +
         std::string(url.substr(authorityStart + at + 1));
}

} // namespace base
