#pragma once
// A prompt goes to the service, into the conversation history and the agent's context: a key
// typed into one (`quorvel login <KEY>`, a key pasted into the chat) would leave with it.
#include <optional>
#include <string>
#include <string_view>

#include "cmd/run/config.h"

namespace cmd {

// Whether one word is shaped like a key: 20 or more letters and digits (with `_` or `-`),
// both among them, that read as a random mix. A hexadecimal hash (7 to 64 digits), a UUID and
// an identifier whose parts (split at `_`, `-` and case changes) are mostly words of three or
// more letters are not: those are what people paste into questions.
bool looksLikeKey(std::string_view word);

// Whether `text` holds the key in use or the saved one (either of 8 or more characters: a
// shorter value would match ordinary words).
bool holdsKnownKey(std::string_view text, const Config& cfg);

// The refusal (its "Error: …" line) for a prompt that must not be sent: one holding a known
// key, or one of at most three words with a word shaped like a key. nullopt when it may go.
// The chat asks it of a slash command's argument text too.
std::optional<std::string> promptKeyRefusal(std::string_view prompt, const Config& cfg);

} // namespace cmd
