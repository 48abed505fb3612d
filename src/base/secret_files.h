#pragma once
// The secret rule: which files may hold secrets (environment files, private keys, certificates,
// key stores, package-registry, cloud and git credentials, Terraform state and variables,
// shell histories). Nothing it matches is uploaded or read into a request by any path,
// whatever include patterns or settings say. Uploads judge repository files through
// project::UploadRule (src/project/upload_rule.h), which also knows which environment templates
// git tracks; the guards of reads and edits that judge content they send call this directly.
#include <cstddef>
#include <functional>
#include <string>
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

// How far past a key header (or the start of a base64 value) the content test looks for the
// key's body.
inline constexpr size_t kKeyLookahead = 8192;

// Whether the content holds a real private key, not a mention of one. A key is a
// "-----BEGIN <words> PRIVATE KEY-----" or "-----BEGIN PGP PRIVATE KEY BLOCK-----" header
// anywhere on a line followed by at least 40 base64 characters of body: on the same line or the
// next lines that are not blank, written plainly or inside quotes, after a "\n" escape, as string
// pieces joined by the language ("...\n" + "MIIE...\n"), as the strings of a JSON array (a
// notebook cell's source), after "Name: value" header lines (Proc-Type, DEK-Info, Version ...);
// a byte-order mark counts as blank. A base64 value that decodes to such a key (a Kubernetes
// Secret's `tls.key: LS0tLS1CRUdJTi...`) is one too, and so is a file that starts with
// "PuTTY-User-Key-File". A sentence or a fenced example naming the header with "..." or no body,
// a regular expression, or a constant holding the header alone is not a key. The whole content
// is judged; a key renamed into an ordinary name is caught.
bool mayHoldSecretContent(std::string_view content);
// The same, handing each piece of `content` to `alongside` as it is judged: another pass over
// the bytes (a digest) rides on this one while they are in the cache. `alongside` sees every
// byte, in order, unless a key is found.
bool mayHoldSecretContent(std::string_view content,
                          const std::function<void(std::string_view)>& alongside);

// The same test over content that arrives in pieces (a file read as a stream), holding no more
// than a piece and kKeyLookahead bytes.
class SecretContentScan {
public:
  // Takes the next piece; false once a key was found (nothing more needs to be fed).
  bool feed(std::string_view piece);
  // Whether all that was fed holds a private key.
  bool finish();

private:
  std::string pending_; // not yet judged, or kept as the look-ahead of what was
  size_t judged_ = 0;   // the keys starting before this offset of pending_ were judged
  bool startJudged_ = false;
  bool found_ = false;
};

} // namespace base
