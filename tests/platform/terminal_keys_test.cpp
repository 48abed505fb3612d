#include <gtest/gtest.h>

#include "platform/terminal/keys.h"

namespace platform::terminal {
namespace {

std::vector<std::string> names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys)
    out.push_back(k.toString());
  return out;
}

TEST(TerminalKeys, DecodesTable) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"a", {"a"}},
      {"hi", {"h", "i"}},
      {" ", {"space"}},
      {"é✅", {"é", "✅"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x7f", {"backspace"}},
      {"\x1b[3~", {"delete"}},
      {"\x03", {"ctrl+c"}},
      {"\x04", {"ctrl+d"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOB", {"up", "down"}},
      {"\x1b[1;2A\x1b[1;2B", {"shift+up", "shift+down"}},
      {"\x1b[a\x1b[b", {"shift+up", "shift+down"}},
      {"\x1b[1;5C", {"ctrl+right"}},
      {"\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      {"\x1b[H\x1b[1~\x1b[7~\x1bOH", {"home", "home", "home", "home"}},
      {"\x1b[F\x1b[4~\x1b[8~\x1bOF", {"end", "end", "end", "end"}},
      {"\x1bx", {"alt+x"}},
      {"\x1b\x1b[A", {"alt+up"}},
      {"\x1b[99~", {"unknown"}},
      {"\x1c", {"unknown"}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(names(d.feed(c.bytes)), c.keys) << c.bytes;
    EXPECT_FALSE(d.pending()) << c.bytes;
  }
}

TEST(TerminalKeys, LoneEscWaitsForQuietInput) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(d.waiting(), KeyDecoder::Wait::escape);
  EXPECT_EQ(names(d.expire()), std::vector<std::string>{"esc"});
  // Esc followed by more bytes in the next read is Alt with that key.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(names(d.feed("b")), std::vector<std::string>{"alt+b"});
}

TEST(TerminalKeys, SequencesAndRunesSplitAcrossReads) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[1;").empty());
  EXPECT_EQ(names(d.feed("2A")), std::vector<std::string>{"shift+up"});
  EXPECT_TRUE(d.feed("\xe2\x9c").empty());
  EXPECT_EQ(names(d.feed("\x85")), std::vector<std::string>{"✅"});
}

// Each key is placed in the byte stream where it began, across reads and a held-back Esc.
TEST(TerminalKeys, KeysKnowWhereTheyBeganInTheStream) {
  KeyDecoder d;
  EXPECT_EQ(names(d.feed("a\x1b[A\r")), (std::vector<std::string>{"a", "up", "enter"}));
  EXPECT_EQ(d.starts(), (std::vector<uint64_t>{0, 1, 4}));
  EXPECT_TRUE(d.feed("\x1b[1;").empty());
  EXPECT_EQ(names(d.feed("2A1")), (std::vector<std::string>{"shift+up", "1"}));
  EXPECT_EQ(d.starts(), (std::vector<uint64_t>{5, 11}));
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(names(d.flush()), std::vector<std::string>{"esc"});
  EXPECT_EQ(d.starts(), std::vector<uint64_t>{12});
}

TEST(TerminalKeys, BracketedPasteIsOneKeyFlaggedAsPaste) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[200~line one\r\nline").empty());
  auto keys = d.feed(" two\x1b[201~x");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].type, KeyType::Runes);
  EXPECT_TRUE(keys[0].paste);
  EXPECT_EQ(keys[0].runes, "line one\r\nline two");
  EXPECT_EQ(keys[1].toString(), "x");
  EXPECT_FALSE(keys[1].paste);
}

// However the paste is split (its markers too, a rune, byte by byte), it is one key holding
// every byte between the markers, line breaks as text; the keys after it are typed keys again.
TEST(TerminalKeys, APasteIsOneKeyHoweverItsBytesAreSplit) {
  std::string body;
  for (int i = 1; i <= 40; ++i)
    body += "  File \"app.py\", line " + std::to_string(i) + ", in handler_" + std::to_string(i) +
            (i % 2 ? "\r\n" : "\n");
  body += "ValueError: é✅";
  const std::string stream = "ab\x1b[200~" + body + "\x1b[201~c\r";
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{100},
                       size_t{801}, stream.size()}) {
    SCOPED_TRACE(piece);
    KeyDecoder d;
    std::vector<Key> keys;
    std::vector<uint64_t> starts;
    for (size_t at = 0; at < stream.size(); at += piece) {
      for (Key& k : d.feed(std::string_view(stream).substr(at, piece)))
        keys.push_back(std::move(k));
      starts.insert(starts.end(), d.starts().begin(), d.starts().end());
    }
    EXPECT_FALSE(d.pending());
    ASSERT_EQ(names(keys), (std::vector<std::string>{"a", "b", "[" + body + "]", "c", "enter"}));
    EXPECT_TRUE(keys[2].paste);
    EXPECT_FALSE(keys[2].pasteUnfinished);
    EXPECT_EQ(keys[2].pasteCutAt, 0u);
    EXPECT_EQ(starts,
              (std::vector<uint64_t>{0, 1, 2, 2 + 6 + body.size() + 6, 2 + 6 + body.size() + 7}));
  }
}

// A paste that stalls gives what came so far, marked unfinished, and stays open: what comes
// later, up to its end marker, is paste text too, line breaks and all; nothing of it is a key.
// Only the input's end (flush) ends it unfinished. A paste beyond the limit keeps its first part
// and drops the rest up to its end marker.
TEST(TerminalKeys, AStalledPasteStaysOpenUntilItsEndMarker) {
  for (std::string_view eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol.size());
    KeyDecoder d;
    const std::string first = "line one" + std::string(eol) + "line tw";
    EXPECT_TRUE(d.feed("\x1b[200~" + first + "\x1b[20").empty());
    EXPECT_EQ(d.waiting(), KeyDecoder::Wait::stall);
    std::vector<Key> keys = d.expire();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys[0].paste);
    EXPECT_TRUE(keys[0].pasteUnfinished);
    EXPECT_EQ(keys[0].runes, first); // the marker's beginning is held back
    EXPECT_TRUE(d.pasting());
    // Stalled: no further wait of its own, and a second expiry gives nothing.
    EXPECT_EQ(d.waiting(), KeyDecoder::Wait::none);
    EXPECT_TRUE(d.expire().empty());
    // The held bytes were no marker: they are text, as is all that follows.
    keys = d.feed("o" + std::string(eol) + "line three\r\x1b[201~x\r");
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].runes, "\x1b[20o" + std::string(eol) + "line three\r");
    EXPECT_TRUE(keys[0].paste);
    EXPECT_FALSE(keys[0].pasteUnfinished);
    EXPECT_EQ(names({keys[1], keys[2]}), (std::vector<std::string>{"x", "enter"}));
    EXPECT_FALSE(d.pasting());
  }

  // A stall that splits a character gives it whole with the next piece.
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[200~caf\xc3").empty());
  EXPECT_EQ(d.expire().at(0).runes, "caf");
  EXPECT_EQ(d.feed("\xa9\x1b[201~").at(0).runes, "é");

  // The input's end gives an open paste as it stands.
  EXPECT_TRUE(d.feed("\x1b[200~tail").empty());
  std::vector<Key> keys = d.flush();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].pasteUnfinished);
  EXPECT_EQ(keys[0].runes, "tail");
  EXPECT_FALSE(d.pasting());

  const std::string big(KeyDecoder::kMaxPaste - 1, 'a');
  EXPECT_TRUE(d.feed("\x1b[200~" + big).empty());
  EXPECT_TRUE(d.feed("é" + std::string(5000, 'b')).empty()); // the rune does not fit whole
  keys = d.feed(std::string(5000, 'c') + "\x1b[201~z");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].runes, big);
  EXPECT_EQ(keys[0].pasteCutAt, big.size());
  EXPECT_FALSE(keys[0].pasteUnfinished);
  EXPECT_EQ(keys[1].toString(), "z");
}

// After the stall, an ESC that comes alone (and nothing after it within the Esc delay) ends the
// paste with what came; an ESC before the stall, or one that more bytes follow, is paste text.
TEST(TerminalKeys, EscAloneAfterAStallEndsThePaste) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[200~one\ntwo").empty());
  EXPECT_EQ(d.expire().at(0).runes, "one\ntwo");
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(d.waiting(), KeyDecoder::Wait::escape);
  std::vector<Key> keys = d.expire();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].paste);
  EXPECT_TRUE(keys[0].pasteClosed);
  EXPECT_EQ(keys[0].runes, "");
  EXPECT_FALSE(d.pasting());
  EXPECT_EQ(names(d.feed("a\r")), (std::vector<std::string>{"a", "enter"}));

  // An ESC with more bytes after it, after the stall: text of the paste (a colour code).
  EXPECT_TRUE(d.feed("\x1b[200~red ").empty());
  (void)d.expire();
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.feed("[31mERROR\x1b[0m").empty());
  EXPECT_EQ(d.waiting(), KeyDecoder::Wait::stall);
  EXPECT_EQ(d.feed("\x1b[201~").at(0).runes, "\x1b[31mERROR\x1b[0m");

  // An ESC of the paste before any stall waits as paste text, not as the Esc delay; when it is
  // the last thing that came when the paste stalls, it was the user's Esc.
  EXPECT_TRUE(d.feed("\x1b[200~x\x1b").empty());
  EXPECT_EQ(d.waiting(), KeyDecoder::Wait::stall);
  EXPECT_EQ(d.expire().at(0).runes, "x");
  EXPECT_EQ(d.waiting(), KeyDecoder::Wait::escape);
  EXPECT_TRUE(d.expire().at(0).pasteClosed);
  EXPECT_FALSE(d.pasting());
}

// Bytes that may still become a paste's start marker are never keys: they wait for the stall
// bound, become the paste when the rest comes however late, and are dropped when it never does.
// Complete keys that share the beginning stay those keys, and a lone ESC keeps its short delay.
TEST(TerminalKeys, AStartMarkerCutShortWaitsAndIsNeverTyped) {
  for (std::string_view head : {"\x1b[", "\x1b[2", "\x1b[20", "\x1b[200"}) {
    SCOPED_TRACE(head.substr(1));
    const std::string rest = std::string("\x1b[200~").substr(head.size());
    KeyDecoder d;
    EXPECT_EQ(names(d.feed("ab" + std::string(head))), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.waiting(), KeyDecoder::Wait::stall);
    std::vector<Key> keys = d.feed(rest + "line one\nline two\x1b[201~");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].runes, "line one\nline two");
    EXPECT_TRUE(keys[0].paste);

    EXPECT_TRUE(d.feed(head).empty());
    EXPECT_TRUE(d.expire().empty()); // dropped, never typed
    EXPECT_EQ(d.waiting(), KeyDecoder::Wait::none);
    EXPECT_EQ(names(d.feed("c")), std::vector<std::string>{"c"});
    // At the input's end too.
    EXPECT_TRUE(d.feed(head).empty());
    EXPECT_TRUE(d.flush().empty());
  }
  KeyDecoder d;
  EXPECT_EQ(names(d.feed("\x1b[2~")), std::vector<std::string>{"insert"});
  EXPECT_EQ(names(d.feed("\x1b[20~")), std::vector<std::string>{"unknown"}); // F9
  EXPECT_TRUE(d.feed("\x1b[2").empty());
  EXPECT_EQ(names(d.feed("~")), std::vector<std::string>{"insert"});
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(d.waiting(), KeyDecoder::Wait::escape);
  EXPECT_EQ(names(d.expire()), std::vector<std::string>{"esc"});
}

} // namespace
} // namespace platform::terminal
