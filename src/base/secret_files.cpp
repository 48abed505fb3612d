#include "base/secret_files.h"

#include <array>
#include <string>

#include "base/text.h"

namespace base {

bool mayHoldSecrets(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  const std::string name = toLower(path);
  static constexpr std::array<std::string_view, 5> kPrefixes = {".env", "id_rsa", "id_dsa",
                                                                "id_ecdsa", "id_ed25519"};
  static constexpr std::array<std::string_view, 8> kSuffixes = {
      ".env", ".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".ppk"};
  static constexpr std::array<std::string_view, 4> kNames = {".npmrc", ".pypirc", ".netrc",
                                                             ".git-credentials"};
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p))
      return true;
  }
  for (std::string_view s : kSuffixes) {
    if (name.ends_with(s))
      return true;
  }
  for (std::string_view n : kNames) {
    if (name == n)
      return true;
  }
  return false;
}

} // namespace base
