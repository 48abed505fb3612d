#pragma once
// The one rule for files that may hold secrets (environment files, private keys, certificates,
// key stores, package-registry, cloud and git credentials, Terraform state and variables,
// shell histories). Nothing it matches is uploaded or read into a request by any path,
// whatever include patterns or settings say.
#include <cstddef>
#include <string_view>

namespace base {

// Whether `path` ("/" or "\" separated, relative to the repository or workspace root) names
// such a file, ignoring case: by its name, or by a folder on its way (`.ssh`, `.aws`, `.kube`,
// `.config/gh` ...). Folders above the root do not count, so callers pass the part below it.
bool mayHoldSecrets(std::string_view path);

// How much of a file the content test looks at.
inline constexpr size_t kSecretSniffBytes = 8192;

// Whether the first kSecretSniffBytes of a file show a private key: a line holding
// "-----BEGIN" and "PRIVATE KEY" (PEM, OpenSSH, PKCS#8, encrypted and PGP blocks), or a PuTTY
// key file. A key renamed into an ordinary name is caught by this.
bool mayHoldSecretContent(std::string_view content);

} // namespace base
