#pragma once
// No filesystem verb and no preview sends the content of a file that may hold secrets
// (base::mayHoldSecrets and base::mayHoldSecretContent): reads refuse such a file, the search
// passes it over, and change previews show a notice in place of its lines. Its name may still
// be listed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd {

inline constexpr std::string_view kContentWithheld = "(content withheld: may hold secrets)";

// Whether the file at `rel` (a path below `root`, through the path rule) may hold secrets: by
// its path, by where its links lead (judged below the root), or by its content, `content` when
// given and else the file's (fileMayHoldSecretContent).
bool runtimeFileMayHoldSecrets(const std::filesystem::path& root, std::string_view rel,
                               std::optional<std::string_view> content = std::nullopt);

// How much of a file the content test reads (the search's bound too: no larger file is read).
inline constexpr uintmax_t kSecretContentLimit = uintmax_t{64} << 20;

// Whether the file holds a private key (base::mayHoldSecretContent), read in pieces up to
// kSecretContentLimit; false when it cannot be read.
bool fileMayHoldSecretContent(const std::filesystem::path& file);

// The read of a verb that sends a file's content (`read`, `read_range`): the file `rel` below
// `root` is read once, as a stream, each piece handed to `take` until it returns false. The
// bytes handed on are judged, and the file's start up to `judged` bytes (more when `take` wanted
// more): a key anywhere there refuses the read ("<path> may hold secrets; its content is not
// sent"), as the path rule does before anything is read. Any other file the upload rule calls
// binary is refused too ("<path> is binary; its content is not sent"); UTF-16 text, which that rule
// also leaves out, is read and judged as the text it encodes. What `take` gathered is to be sent
// only when this succeeds.
base::Result<void> readJudged(const std::filesystem::path& root, std::string_view rel,
                              const std::function<bool(std::string_view)>& take,
                              uintmax_t judged = kSecretContentLimit);

// Whether a filesystem command that changes files names one that may hold secrets: its path,
// and for `move` and `copy` both paths. Asked before the command runs (a link replaced by the
// write still counts) and after it (new content counts). False for the verbs that only look.
bool changesSecretFile(std::string_view verb, std::string_view rest,
                       const std::filesystem::path& root);

// A write summary with its preview (and JSON preview) replaced by kContentWithheld; the
// message and the changed line range stay.
std::string withholdPreview(std::string summary);

} // namespace cmd
