#pragma once
// Outside text (from the service, a repository or a command's output) on its way to a terminal.
// Control characters in it could move the cursor, rewrite what is on screen or hide a command
// the user is asked to approve, so they never reach the terminal as they are.
#include <string>
#include <string_view>

namespace base {

// Drops C0 controls other than line feed and tab, DEL, C1 controls and ESC; invalid UTF-8
// bytes become U+FFFD (a lone 0x9b byte is a control sequence introducer to some terminals).
std::string stripTerminalControls(std::string_view text);

// As stripTerminalControls, but each dropped control is shown visibly: "\x1b", "\x7f",
// "\u009b"; invalid bytes as "\xNN". Bidirectional controls and zero-width characters are
// shown too ("\u202e"), as escapeInvisibleFormatting does.
std::string escapeTerminalControls(std::string_view text);

// As escapeTerminalControls, and kept to one line: a line feed is shown as "\n" and a carriage
// return as "\r", so a file name or a command never starts a line of its own that could pass
// for one of ours ("notes\n- delete go.mod" in a list of changed files).
std::string escapeLineBreaks(std::string_view text);

// Shows the bidirectional controls (U+202A-U+202E, U+2066-U+2069), the zero-width characters
// (U+200B-U+200F) and U+FEFF as "\u202e", leaving every other byte as it is: what the user is
// asked to approve must read as it will run.
std::string escapeInvisibleFormatting(std::string_view text);

// Outside text shown in a message (a service's error body): controls dropped as by
// stripTerminalControls, invisible formatting shown as by escapeInvisibleFormatting and, past
// `limit` bytes, cut at a character boundary with how much was
// left out ("… (1048576 more bytes not shown)"), so a web page or a huge answer never floods the
// terminal.
inline constexpr size_t kShownTextLimit = 2048;
std::string judgedText(std::string_view text, size_t limit = kShownTextLimit);

} // namespace base
