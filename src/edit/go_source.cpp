/*
 * Turns Go source text into tokens and comments, then into a layout of byte ranges: the package
 * clause, each top-level declaration and each entry of a grouped one, with where its documentation
 * starts and where its trailing comments end. `lexGoSource` applies Go's semicolon insertion so
 * that declarations can be told apart by semicolons and bracket depth alone. `splitter` lexes in
 * its constructor, indexes line breaks, and `run` walks the tokens declaration by declaration.
 * Each `declAt` call leaves the index on the semicolon that ended the declaration, which `run`
 * then skips.
 */
#include "edit/go_source.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace edit {

namespace {

// Every byte from 0x80 up counts as a letter, so UTF-8 names lex as one identifier without being
// decoded.
bool isLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Keywords after which a line end still inserts a semicolon.
bool endsStatement(std::string_view word) {
  static constexpr std::array<std::string_view, 25> kKeywords = {
      "break",  "case",        "chan", "const",   "continue", "default", "defer",
      "else",   "fallthrough", "for",  "func",    "go",       "goto",    "if",
      "import", "interface",   "map",  "package", "range",    "return",  "select",
      "struct", "switch",      "type", "var"};
  if (word == "break" || word == "continue" || word == "fallthrough" || word == "return")
    return true;
  // Identifiers not in the list end a statement and every other keyword does not; the four checked
  // above are keywords that do.
  return std::find(kKeywords.begin(), kKeywords.end(), word) == kKeywords.end();
}

// The end of a quoted literal starting at `i` (the opening quote), escapes honoured. An
// interpreted string or rune stops at a line end; a raw string runs to its closing quote.
size_t skipQuoted(std::string_view s, size_t i) {
  char quote = s[i];
  size_t j = i + 1;
  while (j < s.size()) {
    char c = s[j];
    if (c == quote)
      return j + 1;
    // An unterminated interpreted literal stops before the line end, so the newline is still lexed
    // and can insert a semicolon.
    if (quote != '`' && c == '\n')
      return j;
    // Raw strings have no escapes; otherwise a backslash skips the byte after it, so an escaped
    // quote does not close the literal.
    if (quote != '`' && c == '\\' && j + 1 < s.size())
      j += 2;
    else
      ++j;
  }
  return j;
}

size_t skipNumber(std::string_view s, size_t i) {
  // Only a leading 0x or 0X makes the number hexadecimal, which decides which letter starts an
  // exponent below.
  bool hex = s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  size_t j = i;
  while (j < s.size()) {
    unsigned char c = s[j];
    // The first byte is always a digit or a dot, so `s[j - 1]` below always exists.
    if (isDigit(c) || isLetter(c) || c == '.') {
      ++j;
      continue;
    }
    // An exponent's sign belongs to the number: e/E in decimal, p/P in hexadecimal.
    char prev = s[j - 1];
    // "1e-5" takes the `-` after `e` as one literal, but "0xe-1" stops at the `-` because `e` is a
    // hex digit there, leaving a subtraction.
    bool exponent = hex ? (prev == 'p' || prev == 'P') : (prev == 'e' || prev == 'E');
    if ((c == '+' || c == '-') && exponent) {
      ++j;
      continue;
    }
    break;
  }
  return j;
}

class lineIndex {
public:
  explicit lineIndex(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == '\n')
        breaks_.push_back(i);
  }
  // Line of the byte at `offset` (an offset just past a token stays on the token's line).
  size_t lineOf(size_t offset) const {
    return static_cast<size_t>(std::lower_bound(breaks_.begin(), breaks_.end(), offset) -
                               breaks_.begin());
  }

private:
  std::vector<size_t> breaks_;
};

// The type name of a method receiver such as `r *List[T]`: methods of T and *T share one set.
std::string receiverType(std::string_view receiver) {
  // "r *List[T]" drops "[T]", turns `*` into a space and keeps the last word, "List"; an unnamed
  // "*List" also gives "List" and an empty receiver gives "".
  receiver = receiver.substr(0, receiver.find('['));
  std::string plain = base::replaceAll(receiver, "*", " ");
  std::vector<std::string> words = base::fields(plain);
  return words.empty() ? std::string() : words.back();
}

class splitter {
public:
  explicit splitter(std::string_view s) : src_(s), lex_(lexGoSource(s)), lines_(s) {}

  base::Result<goSourceLayout> run() {
    const auto& t = lex_.tokens;
    goSourceLayout out;
    // The package name must be the second token, since the rest of the walk starts at index 2.
    if (t.size() < 2 || text(0) != "package" || t[1].kind != goTokenKind::Ident)
      return base::fail("expected package clause");
    out.packageEnd = trailingEnd(t[1].end, 2);
    size_t p = 2;
    while (p < t.size()) {
      if (t[p].kind == goTokenKind::Semi) {
        ++p;
        continue;
      }
      // `declAt` advances `p` past the declaration or fails, so the loop always makes progress;
      // its first failure ends the whole split.
      TRY_ASSIGN(goDecl decl, declAt(p));
      out.decls.push_back(std::move(decl));
    }
    return out;
  }

private:
  std::string_view text(size_t i) const {
    const goToken& k = lex_.tokens[i];
    return src_.substr(k.begin, k.end - k.begin);
  }
  bool is(size_t i, goTokenKind kind) const {
    return i < lex_.tokens.size() && lex_.tokens[i].kind == kind;
  }

  // The first token at nesting depth zero that is a semicolon or an unmatched closer.
  size_t scanToEnd(size_t q) const {
    const auto& t = lex_.tokens;
    int depth = 0;
    for (; q < t.size(); ++q) {
      switch (t[q].kind) {
      case goTokenKind::LParen:
      case goTokenKind::LBrack:
      case goTokenKind::LBrace:
        ++depth;
        break;
      case goTokenKind::RParen:
      case goTokenKind::RBrack:
      case goTokenKind::RBrace:
        if (depth == 0)
          return q;
        --depth;
        break;
      case goTokenKind::Semi:
        if (depth == 0)
          return q;
        break;
      default:
        break;
      }
    }
    // With no end found this returns the token count, which callers test as "ran off the end".
    return q;
  }

  // The last written token before index `i`.
  size_t prevWritten(size_t i) const {
    while (i > 0 && lex_.tokens[i - 1].inserted)
      --i;
    // Needs a written token before `i`; the package clause guarantees one for every index the
    // splitter passes here.
    return i - 1;
  }

  // The comments between the end of one token and the start of the next.
  std::pair<size_t, size_t> commentsBetween(size_t from, size_t to) const {
    const auto& c = lex_.comments;
    // Comments are pushed in source order, so both binary searches work; the pair is the index
    // range of comments that begin in [from, to).
    auto first = std::lower_bound(c.begin(), c.end(), from,
                                  [](const goComment& x, size_t v) { return x.begin < v; });
    auto last = std::lower_bound(first, c.end(), to,
                                 [](const goComment& x, size_t v) { return x.begin < v; });
    return {static_cast<size_t>(first - c.begin()), static_cast<size_t>(last - c.begin())};
  }

  // `end` extended over the comments that start on the line where the previous one ended, up
  // to the written token at index `next`.
  size_t trailingEnd(size_t end, size_t next) const {
    size_t limit = src_.size();
    // The limit is the next written token, not an inserted semicolon, which sits at a line end and
    // would cut the search short.
    for (size_t n = next; n < lex_.tokens.size(); ++n)
      if (!lex_.tokens[n].inserted) {
        limit = lex_.tokens[n].begin;
        break;
      }
    auto [a, b] = commentsBetween(end, limit);
    for (size_t k = a; k < b; ++k) {
      // `end` moves with each comment taken, so a block comment that ends on a later line lets a
      // comment starting on that line be taken too.
      if (lines_.lineOf(lex_.comments[k].begin) != lines_.lineOf(end))
        break;
      end = lex_.comments[k].end;
    }
    return end;
  }

  // Where the documentation of the token at index `i` starts: the last group of comments on
  // consecutive lines that ends on the line just above it and does not trail the token before.
  size_t docBegin(size_t i) const {
    size_t begin = lex_.tokens[i].begin;
    size_t prevEnd = lex_.tokens[prevWritten(i)].end;
    auto [a, b] = commentsBetween(prevEnd, begin);
    const auto& c = lex_.comments;
    size_t k = a;
    // Comments starting on the previous token's line trail it, together with any that begin before
    // those end, so they are skipped and not counted as documentation.
    if (k < b && lines_.lineOf(c[k].begin) == lines_.lineOf(prevEnd)) {
      size_t endLine = lines_.lineOf(c[k].end);
      for (++k; k < b && lines_.lineOf(c[k].begin) <= endLine; ++k)
        endLine = lines_.lineOf(c[k].end);
    }
    size_t groupStart = b;
    size_t endLine = 0;
    for (; k < b; ++k) {
      // A gap of a blank line or more starts a new group; only the last group can document the
      // token.
      if (groupStart == b || lines_.lineOf(c[k].begin) > endLine + 1)
        groupStart = k;
      endLine = lines_.lineOf(c[k].end);
    }
    // The group must end on the line just above the token; a blank line in between leaves the
    // token without documentation.
    if (groupStart < b && endLine + 1 == lines_.lineOf(begin))
      return c[groupStart].begin;
    return begin;
  }

  // The names an entry declares, from its first token at `q`.
  void specNames(goDeclKind kind, size_t q, size_t stop, goSpec& spec) const {
    if (kind == goDeclKind::Import) {
      // An import's local name is any non-string token before the path, such as an identifier, "."
      // or "_".
      if (q < stop && !is(q, goTokenKind::String))
        spec.names.emplace_back(text(q++));
      if (q < stop && is(q, goTokenKind::String))
        spec.importPath = text(q);
      return;
    }
    if (kind == goDeclKind::Type) {
      if (is(q, goTokenKind::Ident))
        spec.names.emplace_back(text(q));
      return;
    }
    // For `a, b int = 1, 2` this collects "a" and "b" and stops at `int`; for `x = 1` only "x".
    while (q < stop && is(q, goTokenKind::Ident)) {
      spec.names.emplace_back(text(q++));
      if (!is(q, goTokenKind::Comma))
        break;
      ++q;
    }
  }

  // The entry from index `q`; `q` ends on the token that closed it.
  goSpec specAt(goDeclKind kind, size_t& q) const {
    size_t stop = scanToEnd(q);
    goSpec spec;
    spec.begin = lex_.tokens[q].begin;
    spec.docBegin = docBegin(q);
    // The entry's end is the last written token before its terminator, with the comments trailing
    // it on that line.
    size_t last = prevWritten(stop);
    spec.end = trailingEnd(lex_.tokens[last].end, stop);
    specNames(kind, q, stop, spec);
    q = stop;
    return spec;
  }

  base::Result<goDecl> declAt(size_t& p) {
    static constexpr std::array<std::pair<std::string_view, goDeclKind>, 5> kKinds = {{
        {"import", goDeclKind::Import},
        {"const", goDeclKind::Const},
        {"type", goDeclKind::Type},
        {"var", goDeclKind::Var},
        {"func", goDeclKind::Func},
    }};
    auto word = text(p);
    auto found =
        std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) { return k.first == word; });
    // A word in the table that was lexed as something other than an identifier is refused too.
    if (!is(p, goTokenKind::Ident) || found == kKinds.end())
      return base::fail("expected declaration at offset " + std::to_string(lex_.tokens[p].begin));
    goDecl decl;
    decl.kind = found->second;
    decl.begin = lex_.tokens[p].begin;
    decl.docBegin = docBegin(p);
    size_t q = p + 1;
    if (decl.kind == goDeclKind::Func) {
      if (is(q, goTokenKind::LParen)) {
        // Starting inside the receiver's parentheses, the unmatched closer found is the receiver's
        // `)`.
        size_t close = scanToEnd(q + 1);
        if (close < lex_.tokens.size())
          decl.receiver = receiverType(
              src_.substr(lex_.tokens[q].end, lex_.tokens[close].begin - lex_.tokens[q].end));
        q = close + 1;
      }
      if (!is(q, goTokenKind::Ident))
        return base::fail("expected function name");
      decl.name = text(q);
      // From the name, the scan passes type parameters, signature and body at nonzero depth and
      // stops at the semicolon after the final brace.
      q = scanToEnd(q);
    } else if (is(q, goTokenKind::LParen)) {
      decl.grouped = true;
      decl.lparen = lex_.tokens[q].begin;
      ++q;
      while (q < lex_.tokens.size() && !is(q, goTokenKind::RParen)) {
        if (is(q, goTokenKind::Semi)) {
          ++q;
          continue;
        }
        decl.specs.push_back(specAt(decl.kind, q));
      }
      if (q >= lex_.tokens.size())
        return base::fail("unclosed declaration group");
      decl.rparen = lex_.tokens[q].begin;
      ++q;
    } else {
      if (q >= lex_.tokens.size())
        return base::fail("incomplete declaration");
      goSpec spec = specAt(decl.kind, q);
      // The keyword and the lone entry share one documentation comment, which belongs to the
      // declaration.
      spec.docBegin = spec.begin;
      decl.specs.push_back(std::move(spec));
    }
    // After a declaration, only a semicolon (written or inserted) or the end of input may follow.
    if (q < lex_.tokens.size() && !is(q, goTokenKind::Semi))
      return base::fail("expected end of declaration at offset " +
                        std::to_string(lex_.tokens[q].begin));
    // `q` is on the terminator here, so the end is taken from the written token before it.
    decl.end = trailingEnd(lex_.tokens[prevWritten(q)].end, q);
    p = q;
    return decl;
  }

  // A view of the caller's text; the splitter must not outlive it.
  std::string_view src_;
  goTokens lex_;
  lineIndex lines_;
};

} // namespace

goTokens lexGoSource(std::string_view s) {
  goTokens out;
  bool pending = false; // a line end here would insert a semicolon
  auto insertSemi = [&](size_t at) {
    if (pending)
      out.tokens.push_back({goTokenKind::Semi, at, at, true});
    pending = false;
  };
  auto push = [&](goTokenKind kind, size_t begin, size_t end, bool ends) {
    out.tokens.push_back({kind, begin, end, false});
    pending = ends;
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '\n') {
      insertSemi(i);
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '/' && next == '/') {
      size_t j = std::min(s.find('\n', i), s.size());
      // The semicolon goes before a line comment because the comment runs to the newline; the
      // newline then finds `pending` cleared.
      insertSemi(i);
      out.comments.push_back({i, j});
      i = j;
    } else if (c == '/' && next == '*') {
      size_t close = s.find("*/", i + 2);
      size_t j = close == std::string_view::npos ? s.size() : close + 2;
      // A block comment with no newline acts like a space and leaves `pending` as it was.
      if (s.substr(i, j - i).find('\n') != std::string_view::npos)
        insertSemi(i);
      out.comments.push_back({i, j});
      i = j;
    } else if (isLetter(c)) {
      size_t j = i;
      while (j < s.size() && (isLetter(s[j]) || isDigit(s[j])))
        ++j;
      push(goTokenKind::Ident, i, j, endsStatement(s.substr(i, j - i)));
      i = j;
    } else if (isDigit(c) || (c == '.' && isDigit(next))) {
      size_t j = skipNumber(s, i);
      push(goTokenKind::Literal, i, j, true);
      i = j;
    } else if (c == '"' || c == '`') {
      size_t j = skipQuoted(s, i);
      push(goTokenKind::String, i, j, true);
      i = j;
    } else if (c == '\'') {
      size_t j = skipQuoted(s, i);
      push(goTokenKind::Literal, i, j, true);
      i = j;
    } else if ((c == '+' || c == '-') && next == static_cast<char>(c)) {
      push(goTokenKind::IncDec, i, i + 2, true);
      i += 2;
    } else {
      goTokenKind kind = goTokenKind::Op;
      switch (c) {
      case '(':
        kind = goTokenKind::LParen;
        break;
      case ')':
        kind = goTokenKind::RParen;
        break;
      case '[':
        kind = goTokenKind::LBrack;
        break;
      case ']':
        kind = goTokenKind::RBrack;
        break;
      case '{':
        kind = goTokenKind::LBrace;
        break;
      case '}':
        kind = goTokenKind::RBrace;
        break;
      case ';':
        kind = goTokenKind::Semi;
        break;
      case ',':
        kind = goTokenKind::Comma;
        break;
      case '.':
        kind = goTokenKind::Period;
        break;
      default:
        break;
      }
      // Of the single-byte tokens, only closing brackets let a line end insert a semicolon; ":="
      // and other multi-byte operators come out as separate Op bytes.
      bool ends =
          kind == goTokenKind::RParen || kind == goTokenKind::RBrack || kind == goTokenKind::RBrace;
      push(kind, i, i + 1, ends);
      ++i;
    }
  }
  // The end of input acts as a final line end, so a last declaration without a newline is still
  // terminated.
  insertSemi(s.size());
  return out;
}

base::Result<goSourceLayout> splitGoSource(std::string_view source) {
  // The splitter lexes in its constructor; it lives only for this call.
  return splitter(source).run();
}

} // namespace edit
