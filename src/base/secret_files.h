#pragma once
// The secret rule: which files may hold secrets (environment files, private keys, certificates,
// key stores, package-registry, cloud and git credentials, Terraform state and variables,
// shell histories). Nothing it matches is uploaded or read into a request by any path,
// whatever include patterns or settings say. Uploads judge repository files through
// project::UploadRule (src/project/upload_rule.h), which also knows which environment templates
// git tracks; the guards of reads and edits that judge content they send call this directly.
#include <cstddef>
#include <string_view>

namespace base {

// Whether `path` ("/" or "\" separated, relative to the repository or workspace root) names
// such a file, ignoring case: by its name, or by a folder on its way (`.ssh`, `.aws`, `.kube`,
// `.config/gh` ...). Folders above the root do not count, so callers pass the part below it.
// A folder's own path with a trailing "/" is covered when everything below it is.
bool mayHoldSecrets(std::string_view path);

// Whether `path` is an environment template a repository commits (`.env.example`,
// `.env.sample`, `.env.template`, `.env.dist`, case ignored) that nothing but its name puts
// under the rule. Such a file may leave the machine when git tracks it; an untracked one stays
// covered (mayHoldSecrets holds for it).
bool isEnvTemplate(std::string_view path);

// How much of a file the content test looks at.
inline constexpr size_t kSecretSniffBytes = 8192;

// Whether the first kSecretSniffBytes of a file hold a real private key, not a mention of one:
// a line that is, trimmed, exactly "-----BEGIN <words> PRIVATE KEY-----" or
// "-----BEGIN PGP PRIVATE KEY BLOCK-----" whose next line that is neither blank nor a
// "Name: value" header (Proc-Type, DEK-Info, Version, Comment ...) is base64 only; such a header
// inside a string followed by "\n" and base64 (a service-account file under any name); or a
// file that starts with "PuTTY-User-Key-File". A key renamed into an ordinary name is caught.
bool mayHoldSecretContent(std::string_view content);

} // namespace base
