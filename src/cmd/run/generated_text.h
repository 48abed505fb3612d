#pragma once
// Turning the service's generated text into something fit for a terminal.
#include <string>
#include <string_view>

namespace cmd {

// The generated text of a run as it is shown: a structured execution payload becomes empty,
// a summary list gives its (preferred) summary, and markdown becomes plain text. Control
// characters other than line feed and tab are removed on the way.
std::string sanitizeGeneratedText(std::string_view text);

// Markdown reduced to plain lines: no fences, headings, dividers, emphasis or quote marks;
// links become "text (target)"; runs of empty lines shrink to one.
std::string markdownToPlainText(std::string_view text);

// Removes control characters other than "\n" and "\t" (C0, DEL and C1), so that text from the
// service cannot move the cursor or rewrite the user's screen.
std::string stripTerminalControls(std::string_view text);

} // namespace cmd
