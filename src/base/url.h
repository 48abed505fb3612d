#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// url.QueryEscape: space as "+".
std::string queryEscape(std::string_view s);
// url.PathEscape: one path segment ("/" escaped too).
std::string pathEscape(std::string_view s);
// url.QueryUnescape
Result<std::string> queryUnescape(std::string_view s);

// A query in the order given: "k=v&k2=v2" with queryEscape on both sides.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);
// url.Values.Encode: keys sorted.
std::string encodeQuerySorted(const std::multimap<std::string, std::string>& values);

struct URLParts {
  std::string scheme, host, port, path, rawQuery, fragment, user;
};
// Minimal url.Parse for absolute URLs: scheme lower-cased; host is the name without port and
// brackets (URL.Hostname()), port the digits after it (URL.Port()); path, fragment and user
// unescaped, rawQuery as written. An opaque form ("mailto:x") gives its text as path.
// Errors read like Go's: `parse "<url>": <reason>`.
Result<URLParts> parseURL(std::string_view s);

// The address without the "user:password@" part of a "scheme://" address; anything else
// unchanged. Remote and service addresses may carry access tokens: none travels into a request
// or into what the program prints.
std::string withoutUserInfo(std::string_view url);

} // namespace base
