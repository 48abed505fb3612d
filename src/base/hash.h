#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view data);
std::array<uint8_t, 32> sha256(std::string_view data);
// Streams the file through the digest.
Result<std::string> sha256FileHex(const std::filesystem::path& path);

class Sha256 {
public:
  Sha256();
  ~Sha256();
  void update(std::string_view data);
  std::array<uint8_t, 32> finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string hexEncode(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
// Standard base64 (with padding); error on bad input.
Result<std::string> base64Decode(std::string_view text);

// Random version-4 UUID from a CSPRNG, lower case with dashes.
std::string newUUIDv4();
// Parses the forms google/uuid accepts (36 chars, urn:uuid:, {..}, 32 hex); returns the
// canonical lower-case form.
Result<std::string> parseUUID(std::string_view s);
// Cryptographically random bytes.
std::string randomBytes(size_t n);

} // namespace base
