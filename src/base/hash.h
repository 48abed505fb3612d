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
// Streams the file through the digest. Read as base::readFile reads: a regular file only, never
// waited on or followed through a link, and at most kMaxHashedFileSize bytes.
Result<std::string> sha256FileHex(const std::filesystem::path& path);
inline constexpr uintmax_t kMaxHashedFileSize = uintmax_t{16} << 30;

class Sha256 {
public:
  Sha256();
  void update(std::string_view data);
  // The digest of everything given since the last finish; the object is then ready for another
  // message.
  std::array<uint8_t, 32> finish();

private:
  void reset();

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> block_; // the bytes of an incomplete block
  size_t used_;                   // how many of block_ hold data
  uint64_t length_;               // bytes hashed so far
};

namespace detail {
// Whether the processor has the SHA instructions (and SSE4.1) the fast block routine uses.
bool sha256CpuHasShaInstructions();
// Selects the block routine: the SHA instructions when `useShaInstructions` and the processor
// has them, else the portable one. The first hash selects by the processor; tests switch it to
// check both routines.
void sha256SelectBlockRoutine(bool useShaInstructions);
} // namespace detail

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
