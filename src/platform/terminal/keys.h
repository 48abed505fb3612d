#pragma once
// Keys decoded from the bytes a terminal sends in raw mode.
#include <string>
#include <string_view>
#include <vector>

namespace platform::terminal {

enum class KeyType {
  Runes, // typed or pasted text in `runes`
  Enter,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  ShiftUp,
  ShiftDown,
  ShiftLeft,
  ShiftRight,
  CtrlUp,
  CtrlDown,
  CtrlLeft,
  CtrlRight,
  Home,
  End,
  PgUp,
  PgDown,
  Ctrl, // Ctrl with the lower-case letter in `runes` ("c" for Ctrl+C)
  Unknown,
};

struct Key {
  KeyType type = KeyType::Unknown;
  std::string runes; // UTF-8
  bool alt = false;
  bool paste = false; // text that arrived as a bracketed paste

  bool isCtrl(char letter) const {
    return type == KeyType::Ctrl && runes.size() == 1 && runes[0] == letter;
  }
  // The key's text form: "a", "enter", "shift+up", "ctrl+c", "alt+x", "pgdown".
  std::string toString() const;
  bool operator==(const Key&) const = default;
};

// Turns the byte stream into keys. A lone ESC, or the start of a sequence that stops short,
// stays pending until more bytes come or flush() says nothing more is coming.
class KeyDecoder {
public:
  std::vector<Key> feed(std::string_view bytes);
  // Called when the input has been quiet for a moment: a pending ESC becomes Esc.
  std::vector<Key> flush();
  bool pending() const { return !buf_.empty(); }

private:
  std::vector<Key> decode(bool final);
  std::string buf_;
};

} // namespace platform::terminal
