#pragma once
// The named text styles that the prompt runner and the chat share. The shared patterns live
// beside their first users: fileLineReferencePattern and gitTreeSlugPattern in
// cmd/runtime/runtime.h, the markdown link pattern in the run client's generated-text cleaner.
#include <string>
#include <string_view>

#include "platform/terminal/style.h"

namespace cmd {

// Colours of the 256-colour palette.
inline constexpr int kAccentColour = 4;
inline constexpr int kDimColour = 242;
inline constexpr int kResultColour = 15;
inline constexpr int kFailureColour = 9;
inline constexpr int kSuccessColour = 10;

// Built on first use and never changed afterwards, so any thread may read them.
const platform::terminal::Style& bannerStyle(); // 4, one blank line below the text
const platform::terminal::Style& titleStyle();  // 4, bold
const platform::terminal::Style& dimStyle();    // 242
const platform::terminal::Style& accentStyle(); // 4, bold
const platform::terminal::Style& statusStyle(); // 15
const platform::terminal::Style& headerStyle(); // 15
const platform::terminal::Style& glyphStyle();  // 4
const platform::terminal::Style& errorStyle();  // 9, bold

// Whether standard output is a terminal; piped output gets neither colours nor a spinner.
bool standardOutputIsTerminal();

// `text` in `style` line by line (no padding to a common width), or as it is when `colour` is
// false.
std::string paintLines(const platform::terminal::Style& style, std::string_view text, bool colour);

} // namespace cmd
