#pragma once
// A prompt goes to the service, into the conversation history and the agent's context: a key
// typed into one (`quorvel login <KEY>`, a key pasted into the chat) would leave with it.
#include <optional>
#include <string>
#include <string_view>

namespace cmd {

// The refusal (its "Error: …" line) for a prompt that must not be sent: one holding the saved
// key, or one of at most three words with a word that looks like a key (20 or more characters
// of letters and digits, with `_` or `-`, mixing both). nullopt when the prompt may go.
std::optional<std::string> promptKeyRefusal(std::string_view prompt, std::string_view savedKey);

} // namespace cmd
