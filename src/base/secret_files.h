#pragma once
// The secret rule: which files may hold secrets (environment files, private keys, certificates,
// key stores, package-registry, cloud and git credentials, Terraform state and variables,
// shell histories). Nothing it matches is uploaded or read into a request by any path,
// whatever include patterns or settings say. Uploads judge repository files through
// project::UploadRule (src/project/upload_rule.h), which also knows which environment templates
// git tracks; the guards of reads and edits that judge content they send call this directly.
#include <cstddef>
#include <functional>
#include <memory>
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

// How much of a file's start tells whether it is text: a NUL byte there makes it binary, unless
// the text is UTF-16.
inline constexpr size_t kTextSniffBytes = 8192;

// What the start of a file says it holds: text; UTF-16 text (a byte-order mark, or ASCII
// interleaved with NUL bytes), little- or big-endian; or binary (a NUL byte otherwise).
enum class TextForm { text, utf16le, utf16be, binary };
TextForm textFormOf(std::string_view head);

// How far past a key header the content test looks for the key's body.
inline constexpr size_t kKeyLookahead = 8192;

// Whether the content holds a real private key or credential, not a mention of one. The text
// is read through the encodings files put around a key, each undone as a layer that may stand
// inside another (src/base/secret_decode.h): string escapes (`\n`, `\"`, `\/`), percent- and
// form-encoding, HTML and XML character references and `<br>` tags, a prefix or suffix every
// line repeats (`echo "…" >> key.pem`, `  - "…"`), and base64 wrapped at any width. What it
// finds there:
// - a "-----BEGIN <words> PRIVATE KEY-----" or "-----BEGIN PGP PRIVATE KEY BLOCK-----" header
//   followed by its body, a run of base64 (a full line of it, or 40 characters with digits
//   among both letter cases) on the rest of the header's line or on the next line that is
//   neither blank nor an armour header line ("Proc-Type: …"), behind at most a short prefix;
//   a sentence, a fenced example with "..." as its body, a regular expression or a constant
//   naming the header alone is no key;
// - a JSON Web Key with its private member: an object holding "kty" and a "d" with a real value
//   (a public key or key set has no "d");
// - a cloud credential: a 40-character secret under a name that holds it alone
//   (`aws_secret_access_key`, `aws.secretKey`, `fs.s3a.secret.key`, any suffix),
//   `aws_session_token` assigned a token, or an access key pair: an access key id and, anywhere in
//   the file, a secret under a name that says secret, or any secret in the id's block, or a URL
//   whose user is the id and whose password is the secret; a
//   placeholder
//   (`<your-secret>`, `...`, `YOUR_SECRET_KEY`, the documentation's example) is none;
// - a base64 value (on one line or wrapped), or one of its lines, whose bytes begin an
//   unencrypted private key in DER (PKCS#8, PKCS#1, SEC1): a key written without its header,
//   also when its base64 is itself a decoded value (a Secret's data);
// - a file that starts with "PuTTY-User-Key-File", or a "PuTTY-User-Key-File-N:" line followed
//   by its "Private-Lines:" inside other text.
// UTF-16 text (textFormOf) is judged as the text it encodes. The whole content is judged, in time
// linear in its size.
bool mayHoldSecretContent(std::string_view content);
// The same, handing each piece of `content` to `alongside` as it is judged: another pass over
// the bytes (a digest) rides on this one while they are in the cache. `alongside` sees every
// byte, in order, unless a key is found.
bool mayHoldSecretContent(std::string_view content,
                          const std::function<void(std::string_view)>& alongside);

namespace secrets {
class ContentJudge;
}

// The same test over content that arrives in pieces (a file read as a stream), holding no more
// than a piece and a few blocks of the reader.
class SecretContentScan {
public:
  SecretContentScan();
  ~SecretContentScan();
  SecretContentScan(SecretContentScan&&) noexcept;
  SecretContentScan& operator=(SecretContentScan&&) noexcept;

  // Takes the next piece; false once a key was found (nothing more needs to be fed).
  bool feed(std::string_view piece);
  // Whether all that was fed holds a private key.
  bool finish();

private:
  void feedText(std::string_view piece);
  std::string head_; // the start, until its form is known
  bool formKnown_ = false;
  TextForm form_ = TextForm::text;
  std::string units_;   // UTF-16 decoded, and the odd byte of a unit begun
  std::string pending_; // the bytes from offset base_ on: not yet judged, or the margin before
  size_t base_ = 0;
  size_t next_ = 0; // where the next block to judge starts
  std::unique_ptr<secrets::ContentJudge> judge_;
  // UTF-16 text is judged as the text it encodes, which may itself be UTF-16.
  std::unique_ptr<SecretContentScan> decoded_;
  bool startJudged_ = false;
  bool found_ = false;
};

} // namespace base
