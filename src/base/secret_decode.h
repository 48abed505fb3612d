#pragma once
// The reader behind base::mayHoldSecretContent: text is read through the encodings files put
// around a key, each undone as a layer that may stand inside another, and what comes out is
// judged for a private key (PEM, OpenSSH, PGP), a private JSON Web Key or a cloud credential.
//
// The layers, in the order they are undone:
//   1. two rounds of character escapes, so that one may stand inside another (`%5Cn`,
//      `&amp;#10;`, `\\n` in JSON that holds code): string escapes of JSON, YAML, shell and
//      the C family (`\n`, `\r`, `\/`, `\"`, `\uXXXX`, a backslash ending a line), percent- and
//      form-encoding (`%0A`, `%2B`; a `+` between the words of a header is a blank), HTML and
//      XML character references and line-break tags (`&#10;`, `&#xA;`, `&amp;`, `<br>`, `<br />`);
//   2. a prefix or suffix every line repeats (`echo "`, `  - "`, `> `; `" && \`): a key's body is
//      the run of base64 that starts within the first kMaxBodyPrefix characters of its line;
//   3. base64, wrapped at any width (a line break or a decoded `\n` continues a value after a
//      long line), whose decoded bytes are read again through layers 1 and 2, each value on
//      its own line after the name it stands after.
// Line ends are one ("\r\n" and a lone "\r" read as "\n") before the finders and base64 of
// each layer.
//
// Every byte passes each layer once, whatever the input: no look-ahead is started over again.
// Whole blocks of text in which nothing could begin a key (none of the words the finders start
// at, in the clear or in base64) are passed over after a quick look, and within the blocks that
// are read, the finders of each layer read only near those words (ArmedFinder).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::secrets {

// One round of character escapes over a stream of bytes.
class EscapeLayer {
public:
  template <class Out> void put(char c, Out& out);
  // Hands on what is held at the end of the text as it stands.
  template <class Out> void flush(Out& out);
  bool idle() const { return len_ == 0; }
  void reset() { len_ = 0; }

private:
  enum class step { more, done, fail };
  step judge(char& decoded) const;
  std::array<char, 12> buf_{};
  size_t len_ = 0;
};

// What one layer's text says: a private-key header followed by its body, a private JWK, or a
// PuTTY key's first line followed by its private lines.
class KeyFinder {
public:
  void put(char c);
  void finish() {}
  bool found() const { return found_; }
  // Whether what follows could still complete a key begun in what was read.
  bool open() const;
  void reset() { *this = KeyFinder(); }

private:
  void header(char c);
  void body(char c);
  void startLine();
  void endOfLine();
  void jwk(char c);
  void member(char c, bool afterIdentifier);

  bool found_ = false;

  // A PuTTY key inside other text: its first line, then "Private-Lines:" within the look-ahead.
  void putty(char c);
  uint8_t puttyPos_ = 0;
  uint8_t puttyStage_ = 0; // 1 the version, 2 looking for the private lines, 3 their count, 4 them
  uint8_t privatePos_ = 0;
  uint32_t puttyLeft_ = 0;
  uint32_t puttyLine_ = 0; // characters of the line after its leading blanks

  // The armour header: "-----BEGIN", its words, "-----".
  enum class hdr : uint8_t { idle, begin, words, close };
  hdr hdr_ = hdr::idle;
  uint8_t dashes_ = 0;
  uint8_t hdrPos_ = 0;
  std::array<char, 48> words_{};
  uint8_t wordsLen_ = 0;

  // The body after a header: on the rest of its line, or on the next line that is not blank
  // or an armour header line ("Proc-Type: …").
  enum class bdy : uint8_t { none, headerLine, nextLines };
  bdy bdy_ = bdy::none;
  uint32_t sinceHeader_ = 0;
  uint8_t armourLines_ = 0;
  uint32_t col_ = 0;      // characters of the line after its leading blanks
  bool leading_ = true;   // still in the line's leading blanks
  bool blank_ = true;     // nothing but what wraps a line so far
  bool dots_ = false;     // the previous character was a dot
  bool armour_ = false;   // a "Name:" the line holds
  uint8_t token_ = 0;     // 1 inside a capitalised word, 2 inside another
  uint32_t run_ = 0;      // the current run of base64 characters
  uint32_t runStart_ = 0; // its column
  uint8_t runKinds_ = 0;  // upper, lower, digit

  // JSON objects: what each open one holds so far.
  static constexpr size_t kDepth = 32;
  std::array<uint8_t, kDepth + 1> objects_{};
  size_t depth_ = 0;
  enum class mem : uint8_t { idle, name, bareName, colon, valueStart, value, bareValue };
  mem mem_ = mem::idle;
  char quote_ = 0;
  std::array<char, 4> name_{};
  uint8_t nameLen_ = 0;
  uint8_t member_ = 0; // the flag of the member whose value is read
  uint32_t valueLen_ = 0;
  bool prevIdentifier_ = false;
};

// What one layer's text says of cloud credentials: a secret access key or a session token with
// a real value, by its name, beside an access key id, or as the other half of an access key pair
// anywhere in the file.
class CredentialFinder {
public:
  // What the text has shown of an access key pair so far: it is kept however far apart the two
  // halves stand, also across the stretches the reader passes over.
  struct PairMemory {
    bool id = false;          // an access key id
    bool namedSecret = false; // a secret under a name that says secret
  };

  void put(char c);
  // The end of the text: a value it ends with is judged.
  void finish();
  bool found() const { return found_; }
  // Whether what follows could still complete a credential begun in what was read.
  bool open() const;
  void reset() {
    const PairMemory pair = pair_;
    *this = CredentialFinder();
    pair_ = pair;
  }
  PairMemory pairMemory() const { return pair_; }
  void restorePairMemory(PairMemory pair) { pair_ = pair; }

private:
  void credentialName(char c);
  void credentialValue(char c);
  bool withBlanks(std::string_view v, size_t size) const;
  void url(char c);
  void bareRun(char c);
  void bareEnd(char c);
  void structure(char c);
  void endOfLine();
  // A secret under a name: held when the name holds a value alone, else half of a pair.
  void underName(bool alone);
  void accessKeyId();
  // Whether `line` is the current line or the one before.
  bool near(uint64_t line) const;
  // Blocks: each open level has the serial of the block that stands there.
  void openBlock();
  void closeBlock();
  void nextBlock();
  uint32_t block() const { return blocks_[level_]; }
  bool idBlockOpen() const;

  bool found_ = false;
  PairMemory pair_;
  size_t depth_ = 0; // braces open

  // Cloud credentials. The names matched so far (case and the blanks, "_", "-", "." and ":"
  // between the words ignored); the value written after a name; the value of a `value` or
  // `default` member and the access key ids near a name; a Terraform block of the name or of an
  // `aws` provider.
  uint8_t accessKeyPos_ = 0;  // "secretaccesskey"
  uint8_t awsSecretPos_ = 0;  // "awssecretkey"
  uint8_t secretKeyPos_ = 0;  // "secretkey", a name only inside an aws provider block
  uint8_t secretPos_ = 0;     // "secret": a name of one half of a pair
  uint8_t awsPos_ = 0;        // "aws"
  uint8_t s3aPos_ = 0;        // "s3a"
  uint8_t tokenPos_ = 0;      // "awssessiontoken"
  uint8_t providerPos_ = 0;   // `provider "aws"`
  bool providerOpen_ = false; // `provider "aws"` read, its "{" awaited
  bool identAws_ = false;     // the identifier read carries "aws" or "s3a"
  bool identSecret_ = false;  // and "secret"
  // A name's rest (`_PROD`, `.key`), what stands between it and its value, the value.
  enum class cred : uint8_t { idle, tail, assign, value };
  cred cred_ = cred::idle;
  bool credToken_ = false;
  bool braceName_ = false;   // the identifier read stands in `${`
  char credQuote_ = 0;       // the quote the value stands in; 0 for a bare value
  bool credCall_ = false;    // a ")" read after the name: a block after it holds the value
  bool credNewLine_ = false; // a line break read after the name: a method chain may go on
  bool credOther_ = false;   // the value holds a character outside the secret's alphabet
  uint8_t credPlus_ = 0;     // the "+" read just before a bare value
  bool credAlone_ = false;   // the name holds a value alone
  uint8_t credWords_ = 0;    // words and calls read past between the name and its value
  uint32_t credLen_ = 0;
  uint8_t credKinds_ = 0;
  uint8_t credExamplePos_ = 0;
  bool credExampleSeen_ = false;
  std::array<char, 64> credText_{}; // the value's first characters
  size_t nameBlock_ = 0;            // the depth inside a block of the name; 0 outside
  bool nameBlockAlone_ = false;
  uint32_t nameBlockLeft_ = 0;
  size_t awsBlock_ = 0; // the depth inside an aws provider block; 0 outside
  uint32_t awsBlockLeft_ = 0;

  // A URL's user information: the user, then the password up to "@".
  enum class urlPart : uint8_t { none, user, password };
  urlPart url_ = urlPart::none;
  std::array<char, 24> urlUser_{};
  uint8_t urlUserLen_ = 0;
  std::array<char, 65> urlPass_{};
  uint8_t urlPassLen_ = 0;

  // Runs of the secret's alphabet standing alone, and what they are near, by line.
  static constexpr uint64_t kNoLine = UINT64_MAX;
  uint64_t line_ = 0;
  uint64_t nameLine_ = kNoLine; // a name
  bool nameAlone_ = false;
  uint64_t idLine_ = kNoLine;           // an access key id
  uint64_t secretLine_ = kNoLine;       // a value that looks like a secret key
  uint64_t memberSecretLine_ = kNoLine; // such a value of a `value` member
  uint32_t bareLen_ = 0;
  bool bareJoined_ = false;   // joined to a longer word by "-" or "_"
  bool bareAfterTag_ = false; // behind "<"
  bool bareMember_ = false;   // the value of a `value` member
  bool bareDefault_ = false;  // the value of a `default` member
  uint8_t bareStage_ = 0;     // the member stage before the run began
  bool lineWords_ = false;    // the line holds a letter or a digit
  std::array<char, 42> bareText_{};
  char prev_ = '\n';
  char prev2_ = '\n';
  // A member name read in the runs: 1 `value`, 2 `default`; then its ":" or "=" (stage 2).
  uint8_t memberWord_ = 0;
  uint8_t memberStage_ = 0;
  // The line as a value standing alone: its runs, whether one is a secret, anything else.
  uint8_t lineRuns_ = 0;
  bool lineSecret_ = false;
  bool lineOther_ = false;

  // Blocks, by every structure a file may have: braces and brackets, XML elements, indentation
  // (a YAML list item starts a block of its own), an INI section; a blank line starts the next
  // block at its level.
  static constexpr size_t kLevels = 64;
  std::array<uint32_t, kLevels> blocks_{};
  size_t level_ = 0;
  uint32_t serial_ = 0;
  static constexpr size_t kIndents = 32;
  std::array<uint32_t, kIndents> indents_{};
  size_t indentDepth_ = 0;
  uint32_t column_ = 0;   // blanks and list dashes before the line's first character
  bool lineStart_ = true; // only those so far
  bool listItem_ = false; // the line starts with "- "
  uint8_t tag_ = 0;       // 1 after "<", 2 in an opening tag, 3 in a closing one
  uint32_t idBlock_ = 0;  // the block of the last access key id
  size_t idLevel_ = 0;
  uint32_t idLeft_ = 0;               // how much further its block is read
  uint32_t secretBlock_ = UINT32_MAX; // the block of the last secret-shaped value
};

// Line ends as one: "\r\n" and a lone "\r" reach what follows as "\n", before any rule that
// reads lines or blocks.
class LineEnds {
public:
  template <class Out> void put(char c, Out&& out) {
    const bool afterReturn = return_;
    return_ = c == '\r';
    if (c == '\r')
      out('\n');
    else if (!(c == '\n' && afterReturn))
      out(c);
  }

private:
  bool return_ = false;
};

// Base64 values in a stream, decoded. Each value is its own layer: its decoded bytes end with a
// line break, never joined to the next value's. A value ends where a character outside base64
// stands, at a blank line, or at a line that is no continuation of it (one that turns out to be
// a name, as the next member of a map: `secretkey:`); a line break after a long line continues
// it otherwise. A value written after a name on its line (a map's member: `accesskey: …`,
// `"accesskey": "…"`) reaches the decoded layer with its name before it, so that it is judged
// as the same member in the clear.
class Base64Layer {
public:
  template <class Out> void put(char c, Out& out);
  bool open() const { return forwarding_; }
  // A value that decodes to a private key's structure (a key written without its header), from
  // its start or from the start of one of its lines.
  bool found() const { return found_; }
  // Whether a value begun may still turn out to be such a key.
  bool judging() const { return (derLen_ > 0 && (derLen_ < der_.size() || derKey_)) || lineOn_; }
  // The end of the text ends a value.
  template <class Out> void finish(Out& out);
  void reset() { *this = Base64Layer(); }

private:
  template <class Out> void end(char c, Out& out);
  template <class Out> void emit(char byte, Out& out);
  template <class Out> void release(Out& out);
  void restart();
  void judgeStart(char byte);
  void judgeLine(int v);
  void readName(char c);

  // A line that goes on a value is held until it shows it is one: its end, or this many of its
  // characters.
  static constexpr uint32_t kLineHold = 64;

  uint32_t bits_ = 0;
  int nbits_ = 0;
  uint32_t run_ = 0;      // characters since the value's last line break
  uint32_t value_ = 0;    // characters of the value
  bool gap_ = false;      // between two lines of a wrapped value
  uint8_t gapBreaks_ = 0; // line breaks in the gap
  bool forwarding_ = false;
  char last_ = '\n';            // the last byte handed on
  std::array<char, 12> held_{}; // decoded before the value was long enough to be one
  size_t heldLen_ = 0;
  std::array<char, kLineHold> line_{}; // decoded from a line that may go on the value
  uint32_t lineLen_ = 0;               // its characters; 0 when none is held
  size_t lineBytes_ = 0;
  std::array<uint8_t, 40> der_{}; // the value's first bytes
  size_t derLen_ = 0;
  bool derKey_ = false; // they begin a private key; the value's end tells whether it is cut
  // A line of a value decoded from its own start: a new DER structure may begin there.
  bool lineOn_ = false;
  uint32_t lineBits_ = 0;
  int lineNbits_ = 0;
  std::array<uint8_t, 40> lineDer_{};
  size_t lineDerLen_ = 0;
  bool found_ = false;

  // The name a value is written after on its line (`name:`, `"name": "`, `name=`).
  std::array<char, 48> name_{};
  uint8_t nameLen_ = 0;
  bool inName_ = false;     // the last character read belongs to a name
  bool named_ = false;      // a name and its ":" or "=" read, only blanks and quotes since
  bool valueNamed_ = false; // the value begun stands after a name
  std::array<char, 48> valueName_{};
  uint8_t valueNameLen_ = 0;
};

// The finders of one layer, each reading only near the words that begin what it finds (the key
// finder near "BEGIN" and "kty", the credential finder near the end of a credential's name and
// an access key id's "AKIA"/"ASIA"): the last kKept characters are kept, and when such a word
// comes after a stretch a finder did not read, it reads them first. Every character is read by
// each finder at most once.
class ArmedFinder {
public:
  static constexpr size_t kKept = 4096;

  void put(char c);
  void finish() { creds_.finder.finish(); }
  bool found() const { return keys_.finder.found() || creds_.finder.found(); }
  CredentialFinder::PairMemory pairMemory() const { return creds_.finder.pairMemory(); }
  void restorePairMemory(CredentialFinder::PairMemory pair) {
    creds_.finder.restorePairMemory(pair);
  }
  bool open() const {
    return (keys_.armed && keys_.finder.open()) || (creds_.armed && creds_.finder.open());
  }

private:
  // A finder and where it stands: each reads only near its own words.
  template <class Finder> struct Armed {
    Finder finder;
    size_t readTo = 0;   // what the finder has read
    size_t lastWord = 0; // where the last of its words ended
    bool armed = false;
  };
  template <class Finder> void feed(Armed<Finder>& a, bool word, char c);
  template <class Finder> void arm(Armed<Finder>& a);

  Armed<KeyFinder> keys_;         // "BEGIN", "kty"
  Armed<CredentialFinder> creds_; // a credential's name, an access key id
  std::array<char, kKept> kept_{};
  uint64_t last_ = 0;     // the last eight characters
  uint64_t squeezed_ = 0; // the last eight letters, lower case, name separators left out
  size_t count_ = 0;      // characters so far
};

// The layers for one stream: escapes twice, the finder; base64, escapes twice, the finder.
class Decoder {
public:
  void put(char c);
  void finish();
  bool found() const {
    return outer_.found() || inner_.found() || base64_.found() || innerBase64_.found();
  }
  bool open() const;
  // Starts over, keeping what each layer has seen of an access key pair.
  void reset();

private:
  EscapeLayer outerA_, outerB_;
  LineEnds outerEnds_;
  ArmedFinder outer_;
  Base64Layer base64_;
  EscapeLayer innerA_, innerB_;
  LineEnds innerEnds_;
  ArmedFinder inner_;
  // A decoded value that is itself base64 of a key without its header (a Secret's data).
  Base64Layer innerBase64_;
};

// Judges content block by block; a block where nothing could begin a key is passed over.
class ContentJudge {
public:
  // Text is read in blocks of this size.
  static constexpr size_t kBlock = size_t{16} << 10;
  // How far before a block the reading starts when the block before was passed over.
  static constexpr size_t kMargin = 2048;
  // How far past a block the quick look reads, and how far before it a word may begin.
  static constexpr size_t kLookahead = 64;
  static constexpr size_t kLookBack = 32;

  // Judges [from, to) of the text; `text` holds the bytes from absolute offset `base`, at
  // least kMargin before `from` (or from the start) and kLookahead past `to` (or to the end).
  bool block(std::string_view text, size_t base, size_t from, size_t to);
  // The end of the content, `size` bytes: what it ends with is judged.
  bool end(size_t size);
  bool found() const { return found_; }

private:
  Decoder decoder_;
  size_t readTo_ = SIZE_MAX; // where the decoder stopped reading; SIZE_MAX before any
  bool found_ = false;
};

} // namespace base::secrets
