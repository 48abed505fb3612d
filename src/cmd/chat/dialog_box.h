#pragma once
// The one boxed form that every chat dialog shares: a body of numbered option lines inside a
// rounded border, centred in the terminal. Bidirectional controls and zero-width characters in
// a dialog are shown escaped ("\u202e"), so what the user decides on reads as it is.
#include <string>
#include <string_view>

namespace cmd {

// The marker in front of an option: "❯ " on the highlighted one, two blanks on the others.
std::string_view dialogMarker(bool highlighted);

// One option line followed by a newline: `text` with `leftPadding` blanks in front; the
// highlighted line is bold in colour 15 on `highlightBackground`. A text wider than the inside
// of a box `boxWidth` columns wide is wrapped first, so every line keeps the highlight.
std::string renderDialogOption(std::string_view text, bool highlighted, int leftPadding,
                               int highlightBackground, int boxWidth);

// `body` in a rounded border of `borderColour`, padded 1 line above and below and 2 columns
// left and right, `boxWidth` columns wide (border included) and centred in `terminalWidth`
// columns (left as it is while the width is unknown).
std::string renderDialogBox(std::string_view body, int borderColour, int boxWidth,
                            int terminalWidth);

} // namespace cmd
