#pragma once
// HTTP/1.1 grammar shared by the client's request checks and the server.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/text_internal.h"

namespace platform::httpsyntax {

// tchar: what methods and header names are made of.
inline bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool isToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, isTokenChar);
}

// The first value of a header, matched without regard to case.
inline std::optional<std::string>
firstHeader(const std::vector<std::pair<std::string, std::string>>& headers,
            std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::equalFold(k, name))
      return v;
  }
  return std::nullopt;
}

// The path of a request target with its %XX escapes decoded ("+" stays as it is); nullopt
// for a malformed escape.
inline std::optional<std::string> pathUnescape(std::string_view s) {
  using base::textinternal::hexDigitValue;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0)
      return std::nullopt;
    out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2])));
    i += 2;
  }
  return out;
}

} // namespace platform::httpsyntax
