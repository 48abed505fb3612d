#pragma once
// A one-row text input: the text may be long (and hold line breaks from a paste); the row
// shows the part of the cursor's line around the cursor and scrolls sideways as it moves.
#include <string>
#include <string_view>

#include "platform/terminal/program.h"
#include "platform/terminal/style.h"

namespace platform::terminal {

class TextArea {
public:
  TextArea();

  void setPlaceholder(std::string text) { placeholder_ = std::move(text); }
  void setPrompt(std::string prompt) { prompt_ = std::move(prompt); }
  // At most this many characters (runes); 0: no limit.
  void setCharLimit(size_t limit) { charLimit_ = limit; }
  // The whole row, prompt included.
  void setWidth(int width);
  void setTextStyle(Style s) { textStyle_ = std::move(s); }
  void setPlaceholderStyle(Style s) { placeholderStyle_ = std::move(s); }
  void setCursorColour(int colour) { cursorColour_ = colour; }
  void focus() { focused_ = true; }
  void blur() { focused_ = false; }
  bool focused() const { return focused_; }

  std::string value() const;
  // Replaces the text (cut to the limit) and puts the cursor at its end.
  void setValue(std::string_view text);
  void reset() { setValue(""); }
  void cursorEnd();
  size_t cursor() const { return cursor_; }
  // The text's length in characters (runes).
  size_t length() const { return value_.size(); }

  // Editing keys while focused: typed and pasted text, Backspace, Delete, Left, Right,
  // Home/Ctrl+A, End/Ctrl+E, Ctrl+K (to the end), Ctrl+U (to the start), Ctrl+W and
  // Alt+Backspace (the word before the cursor).
  Cmd update(const Msg& msg);
  std::string view() const;

private:
  void insert(std::u32string_view runes);
  void keepCursorVisible();
  std::u32string value_;
  size_t cursor_ = 0;
  size_t offset_ = 0; // first rune shown
  size_t charLimit_ = 0;
  int width_ = 40;
  bool focused_ = false;
  std::string placeholder_;
  std::string prompt_ = "┃ ";
  Style textStyle_;
  Style placeholderStyle_;
  int cursorColour_ = -1;
};

} // namespace platform::terminal
