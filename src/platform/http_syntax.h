#pragma once
// HTTP/1.1 grammar used by both the client's request checks and the server's parser.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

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

} // namespace platform::httpsyntax
