#pragma once
// The one rule for files that may hold secrets (environment files, private keys, certificates,
// key stores, package-registry and git credentials). Nothing it matches is uploaded or read
// into a request by any path, whatever include patterns or settings say.
#include <string_view>

namespace base {

// Whether the last element of `path` ("/" or "\" separated) names such a file, ignoring case.
bool mayHoldSecrets(std::string_view path);

} // namespace base
