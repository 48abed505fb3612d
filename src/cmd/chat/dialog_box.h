#pragma once
// The one boxed form that every chat dialog shares: a body of numbered option lines inside a
// rounded border, centred in the terminal. Bidirectional controls and zero-width characters in
// a dialog are shown escaped ("\u202e"), so what the user decides on reads as it is.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/terminal/keys.h"

namespace cmd {

// How long Enter and the digits do nothing in a dialog after it was drawn and after the last
// of them was pressed: a key pressed for the screen before, or a held key, never answers it.
// What counts is when a key came, not when it is handled: a key that came before the dialog
// was on the screen for this long never answers it, however late the chat gets to it.
inline constexpr std::chrono::milliseconds kDialogSettle{300};

// What the open dialog has put on the screen, and when. Its drawing records it (the screen is
// drawn after every change), so that its keys act only on what the user saw.
struct dialogWatch {
  std::string identity; // the dialog last drawn; "" when none was open
  // When it was on the screen: the end of the write of its first frame (or of the first after
  // the screen was lost); nothing until then. Times are the clock's monotonicNow().
  std::optional<base::Clock::time_point> drawnAt;
  std::optional<base::Clock::time_point> lastAnswerKey; // when the last Enter or digit was handled
  // The last drawing (the one on the screen: a view draws its dialog last) left lines of
  // what the dialog approves out.
  bool cut = false;
  bool seenAll = false;  // every line of what it approves has been on the screen
  bool viewing = false;  // the scrolling view of the whole text is open instead of the dialog
  size_t scroll = 0;     // the view's first row
  size_t viewRows = 0;   // the rows the view showed at once when last drawn
  size_t viewTotal = 0;  // the rows of the whole text
  bool mustView = false; // an Allow key came before everything was seen: the dialog says so

  // Notes the dialog being drawn: a new one starts over, not on the screen yet.
  void drawn(std::string_view id);
  // The screen was lost (a stop and continue): the dialog is on it again only once redrawn,
  // and its settle starts over from there.
  void away() { drawnAt.reset(); }
  // The frame last drawn is on the screen since `at`. Returns when the open dialog settles: a
  // key that comes after that may answer it.
  std::optional<base::Clock::time_point> shown(base::Clock::time_point at);
  // Opens the view of the whole text at its top; nothing of it counts as seen before it is drawn.
  void openView();
  // Takes in what the screen showed when the last drawing was made.
  void commit();
  // Whether Enter or a digit, handled `now`, may act: it came (`cameAfter`; when unknown, it
  // counts as come `now`) once the dialog had settled. Every such key counts as the last one.
  bool settled(std::optional<base::Clock::time_point> cameAfter, base::Clock::time_point now);
  // The keys of the view of the whole text: ↑/↓ and PgUp/PgDn scroll, v, q and Esc close it.
  void viewKey(const platform::terminal::Key& key);
};

// Enter, or a digit typed alone: the keys that answer a dialog.
bool isAnswerKey(const platform::terminal::Key& key);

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
