#pragma once
// Keys decoded from the bytes a terminal sends in raw mode.
#include <cstdint>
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
  // Where each key of the last feed() or flush() began in the byte stream: the count of the
  // bytes fed before it.
  const std::vector<uint64_t>& starts() const { return starts_; }

private:
  std::vector<Key> decode(bool final);
  std::string buf_;
  uint64_t consumed_ = 0; // bytes fed and decoded into keys so far
  std::vector<uint64_t> starts_;
};

} // namespace platform::terminal
