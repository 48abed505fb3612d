/*
 * Edits JSON-like settings text in place by splicing slices of the original bytes rather than
 * writing the whole document again. blankJSONExtras turns comments, and in one dialect trailing
 * commas, into spaces at the same offsets, so a Scanner over the blanked copy finds the members
 * and elements whose offsets also hold in the original text. The public edits each build the
 * document they expect by changing a parsed copy (`want`). They then cut and join the original
 * text at the scanned offsets, parse the result again and fail unless sameDocument matches it to
 * `want`. Layout carries the indent step and line ending inferred from the file, so inserted text
 * matches the file's style.
 */
#include "cliapp/agents/json_splice.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsondoc.h"

namespace cliapp {

namespace {

using Json = nlohmann::ordered_json;

// Where one member of an object stands in the text.
struct Member {
  // The key as decoded by a JSON parser, so escapes are resolved and lookups compare real names.
  std::string key;
  // Offset of the key's opening quote; valueStart is the first non-blank after the colon, and
  // valueEnd is one past the value.
  size_t keyStart = 0;
  size_t valueStart = 0;
  size_t valueEnd = 0;
};

// Offsets of the braces, with members in text order; duplicate keys are all kept, and the lookups
// below take the last match.
struct Object {
  size_t open = 0;  // the "{"
  size_t close = 0; // the "}"
  std::vector<Member> members;
};

// A scanner for text that already parsed as JSON: it only needs to find where things are.
class Scanner {
public:
  // Holds only a view, so the scanned text must outlive the Scanner; most callers pass the blanked
  // text, where comments read as spaces.
  explicit Scanner(std::string_view text) : t_(text) {}

  // Returns the first non-blank offset at or after `i`, or the text size when only blanks remain.
  size_t skipSpace(size_t i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r'))
      ++i;
    return i;
  }

  // `i` must be at an opening quote; returns one past the closing quote. A backslash skips the
  // next byte, so for `"a\"b"` at 0 the result is 6.
  base::Result<size_t> stringEnd(size_t i) const {
    if (i >= t_.size() || t_[i] != '"')
      return base::fail("expected a string");
    for (++i; i < t_.size(); ++i) {
      if (t_[i] == '\\')
        ++i;
      else if (t_[i] == '"')
        return i + 1;
    }
    return base::fail("unterminated string");
  }

  // Containers are closed by depth alone, with `{` and `[` counted together and not matched, which
  // holds only for text that is already valid JSON. Strings are skipped so brackets inside them do
  // not count. A scalar ends at the first delimiter or blank, so `true,` ends at 4.
  base::Result<size_t> valueEnd(size_t i) const {
    if (i >= t_.size())
      return base::fail("expected a value");
    if (t_[i] == '"')
      return stringEnd(i);
    if (t_[i] == '{' || t_[i] == '[') {
      int depth = 0;
      for (; i < t_.size(); ++i) {
        const char c = t_[i];
        if (c == '"') {
          TRY_ASSIGN(const size_t end, stringEnd(i));
          // The loop's `++i` then lands on `end`, the byte after the string.
          i = end - 1;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0)
            return i + 1;
        }
      }
      return base::fail("unterminated container");
    }
    while (i < t_.size() && t_[i] != ',' && t_[i] != '}' && t_[i] != ']' && t_[i] != ' ' &&
           t_[i] != '\t' && t_[i] != '\n' && t_[i] != '\r')
      ++i;
    return i;
  }

  // `open` must point at `{`. Each member is read as key, colon and value, and any other layout
  // fails.
  base::Result<Object> object(size_t open) const {
    if (open >= t_.size() || t_[open] != '{')
      return base::fail("expected an object");
    Object obj;
    obj.open = open;
    size_t i = skipSpace(open + 1);
    // Empty object: `close` is set and `members` stays empty.
    if (i < t_.size() && t_[i] == '}') {
      obj.close = i;
      return obj;
    }
    for (;;) {
      Member m;
      m.keyStart = i;
      TRY_ASSIGN(const size_t keyEnd, stringEnd(i));
      // With exceptions off, a failed parse gives a discarded value, which is not a string and so
      // reports "bad key".
      auto key = Json::parse(t_.substr(i, keyEnd - i), nullptr, false);
      if (!key.is_string())
        return base::fail("bad key");
      m.key = key.get<std::string>();
      i = skipSpace(keyEnd);
      if (i >= t_.size() || t_[i] != ':')
        return base::fail("expected ':'");
      m.valueStart = skipSpace(i + 1);
      TRY_ASSIGN(m.valueEnd, valueEnd(m.valueStart));
      obj.members.push_back(std::move(m));
      // `m` has been moved from, so the offset is read back from the stored member.
      i = skipSpace(obj.members.back().valueEnd);
      if (i < t_.size() && t_[i] == ',') {
        i = skipSpace(i + 1);
        continue;
      }
      if (i < t_.size() && t_[i] == '}') {
        obj.close = i;
        return obj;
      }
      return base::fail("expected ',' or '}'");
    }
  }

  // The blanks from the start of the line of `i` up to the first other character.
  std::string lineIndent(size_t i) const {
    // The search starts before `i`, so a line break at `i` itself is not taken as its line's
    // start. For `{\n  "a"` and i=4 the line starts at 2 and the indent is two spaces.
    size_t start = t_.rfind('\n', i == 0 ? 0 : i - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t end = start;
    while (end < t_.size() && (t_[end] == ' ' || t_[end] == '\t'))
      ++end;
    return std::string(t_.substr(start, end - start));
  }

  // Requires a <= b; checks whether the two offsets stand on different lines.
  bool newlineBetween(size_t a, size_t b) const {
    return t_.substr(a, b - a).find('\n') != std::string_view::npos;
  }

private:
  std::string_view t_;
};

// The defaults hold when the file gives no evidence of its own layout.
struct Layout {
  std::string unit = "  "; // one level of indentation
  std::string eol = "\n";
};

// Any CRLF in the file makes every inserted line end in CRLF. The step is the first member's
// indent minus the indent of the `{` line. With `{` at column 0 and the first key four spaces in,
// the step is four spaces. A one-line or empty top object keeps the defaults.
Layout layoutOf(std::string_view text, const Scanner& s, const Object& top) {
  Layout l;
  if (text.find("\r\n") != std::string_view::npos)
    l.eol = "\r\n";
  if (!top.members.empty() && s.newlineBetween(top.open, top.members.front().keyStart)) {
    const std::string member = s.lineIndent(top.members.front().keyStart);
    const std::string outer = s.lineIndent(top.open);
    // An indent that does not extend the outer one, such as tabs under spaces, gives no step, and
    // the default stays.
    if (member.size() > outer.size() && member.starts_with(outer))
      l.unit = member.substr(outer.size());
  }
  return l;
}

// Spliced values are written as the team would write them: no HTML escapes.
std::string compact(const Json& value) {
  // HTML escaping is switched off, so characters such as `<` and `&` are written as they are.
  base::gojson::Options opts;
  opts.escapeHTML = false;
  return base::gojson::marshal(value, opts);
}

// `indent` is the indent of the line the value starts on and is used as the prefix, while the
// layout's step indents each level. LF is turned into CRLF afterwards when the file uses CRLF, so
// "a\nb" becomes "a\r\nb".
std::string render(const Json& value, const std::string& indent, const Layout& l) {
  base::gojson::Options opts;
  opts.escapeHTML = false;
  opts.indent = l.unit;
  opts.prefix = indent;
  std::string out = base::gojson::marshal(value, opts);
  if (l.eol != "\n") {
    std::string crlf;
    for (char c : out) {
      if (c == '\n')
        crlf += '\r';
      crlf += c;
    }
    out = std::move(crlf);
  }
  return out;
}

std::string quoteKey(std::string_view key) {
  // Marshals the key as a JSON string, so quotes and escapes inside it are encoded.
  return base::gojson::marshal(Json(std::string(key)));
}

// Whether `text` and its blanked form differ between `from` and `to`: a comment stands there.
bool extrasBetween(std::string_view text, std::string_view blank, size_t from, size_t to) {
  // Blanking only turns bytes into spaces at the same offsets, so any byte that differs in the
  // range is a comment or a blanked trailing comma.
  return text.substr(from, to - from) != blank.substr(from, to - from);
}

// Where the line holding `i` starts.
size_t lineStart(std::string_view text, size_t i) {
  // At i=0, or with no line break before `i`, the line starts at 0.
  const size_t nl = i == 0 ? std::string_view::npos : text.rfind('\n', i - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// Past the end of the line from `i` when only blanks, a comma and a comment stand there (in the
// blanked text, blanks and one comma); npos otherwise. `comma` tells whether a comma stood.
size_t restOfLineEnd(std::string_view blank, size_t i, bool* comma) {
  *comma = false;
  // At most one comma is accepted, and a second comma or any other byte gives npos.
  while (i < blank.size() && (blank[i] == ' ' || blank[i] == '\t' || blank[i] == '\r' ||
                              (blank[i] == ',' && !*comma))) {
    if (blank[i] == ',')
      *comma = true;
    ++i;
  }
  if (i < blank.size() && blank[i] != '\n')
    return std::string_view::npos;
  // Steps past the line break, or stops at the text's end when the line has none.
  return i < blank.size() ? i + 1 : i;
}

// Adds `key: value` as the object's last member, laid out like its other members. `s` scans
// `blank`, the text with its comments blanked out; comments stay where they stand.
std::string insertMember(std::string_view text, std::string_view blank, const Scanner& s,
                         const Object& obj, std::string_view key, const Json& value,
                         const Layout& l) {
  // The prefix up to and including `{` is kept, and the new member is placed after it.
  std::string out(text.substr(0, obj.open + 1));
  const std::string outer = s.lineIndent(obj.open);
  // An empty object gets the entry on its own line one step in, with `}` on a line at the outer
  // indent. At column 0, `{}` becomes `{\n  "k": v\n}`.
  if (obj.members.empty()) {
    const std::string indent = outer + l.unit;
    // With a comment inside the empty object, the entry goes at the start of the line holding `}`,
    // so the comment stays above it.
    if (extrasBetween(text, blank, obj.open + 1, obj.close)) {
      // A comment inside the empty object stays above the entry.
      const size_t at = lineStart(text, obj.close);
      out = std::string(text.substr(0, at));
      // Makes the entry start on a fresh line when the cut did not end with one.
      if (!out.ends_with('\n'))
        out += l.eol;
      out += indent + quoteKey(key) + ": " + render(value, indent, l) + l.eol + outer;
      out += text.substr(obj.close);
      return out;
    }
    out += l.eol + indent + quoteKey(key) + ": " + render(value, indent, l) + l.eol + outer;
    out += text.substr(obj.close);
    return out;
  }
  const Member& last = obj.members.back();
  // A comment after the last member, on its line, stays with that member; so does a comma the
  // dialect allows there.
  size_t after = last.valueEnd;
  bool trailingComma = false;
  // Only when extras follow the last value is its line examined. `after` then moves to the end of
  // that line, before its LF and any CR, so the new member comes after the comment.
  if (extrasBetween(text, blank, last.valueEnd, obj.close)) {
    size_t i = last.valueEnd;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    // Read from the original text, because the blanked text may have blanked this comma.
    trailingComma = i < text.size() && text[i] == ',';
    if (trailingComma)
      ++i;
    bool comma = false;
    if (const size_t end = restOfLineEnd(blank, i, &comma); end != std::string_view::npos)
      after = text[end - 1] == '\n' ? end - 1 : end;
    if (after > 0 && text[after - 1] == '\r')
      --after;
    // When the line holds more than a comma and a comment, `after` stays at the value. The
    // existing comma then lands after the new member, since the text from `after` onward is
    // appended after it.
    if (after == last.valueEnd)
      trailingComma = false;
  }
  out = std::string(text.substr(0, last.valueEnd));
  // The separating comma, unless the last member's own trailing comma is kept as the separator.
  if (!trailingComma)
    out += ",";
  // Keeps the last member's trailing comma and same-line comment before the new member.
  out += text.substr(last.valueEnd, after - last.valueEnd);
  // The object is multi-line when a line break stands between `{` and its first key; the new
  // member then copies the last member's indent.
  if (s.newlineBetween(obj.open, obj.members.front().keyStart)) {
    const std::string indent = s.lineIndent(last.keyStart);
    // The step this object's members stand in, where the file is not indented alike throughout.
    Layout here = l;
    if (indent.size() > outer.size() && indent.starts_with(outer))
      here.unit = indent.substr(outer.size());
    out += l.eol + indent + quoteKey(key) + ": " + render(value, indent, here);
    // Keeps the file's trailing-comma style by putting one after the new last member.
    if (trailingComma)
      out += ",";
  } else {
    // A one-line object gets the member after a space, in compact form.
    out += " " + quoteKey(key) + ": " + compact(value);
  }
  out += text.substr(after);
  return out;
}

// Shared by every edit, so the blanked text and the rewritten result are read the same way.
base::Result<Json> parsed(std::string_view text) {
  return base::jsondoc::parseObject(text);
}

// The text read as the dialect reads it.
base::Result<Json> parsedAs(std::string_view text, JSONDialect dialect) {
  return parsed(blankJSONExtras(text, dialect));
}

// The same document, whatever the order of keys.
bool sameDocument(const Json& a, const Json& b) {
  // Dumps and reparses each value as nlohmann::json, whose objects are sorted maps, so key order
  // does not affect the comparison.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

} // namespace

// Backslashes become slashes so Windows paths match too.
JSONDialect agentJSONDialect(std::string_view path) {
  std::string p(path);
  for (auto& c : p) {
    if (c == '\\')
      c = '/';
  }
  // Matches a path ending in `tail`, or a bare name equal to `tail` without its leading slash, so
  // "opencode.json" matches "/opencode.json".
  auto endsWith = [&](std::string_view tail) { return p == tail.substr(1) || p.ends_with(tail); };
  if (endsWith("/.vscode/mcp.json") || endsWith("/opencode.json") || endsWith("/opencode.jsonc") ||
      endsWith("/amp/settings.json") || endsWith("/.amp/settings.json"))
    return JSONDialect::CommentsAndTrailingCommas;
  if (endsWith("/.gemini/settings.json"))
    return JSONDialect::Comments;
  return JSONDialect::Strict;
}

// Strict text comes back unchanged. Otherwise one pass skips strings, turns comments into spaces
// and, in the trailing-comma dialect, blanks a comma followed only by blanks and comments before
// `]` or `}`. For example, "[1, ]" becomes "[1  ]".
std::string blankJSONExtras(std::string_view text, JSONDialect dialect) {
  std::string out(text);
  if (dialect == JSONDialect::Strict)
    return out;
  const bool commas = dialect == JSONDialect::CommentsAndTrailingCommas;
  size_t pendingComma = std::string::npos; // a comma not yet followed by a value
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '"') {
      // A string is a value, so the comma before it is not trailing.
      pendingComma = std::string::npos;
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] == '\\')
          ++i;
      }
      continue;
    }
    if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      // A line comment is blanked up to its line break, and the break itself stays.
      for (; i < out.size() && out[i] != '\n'; ++i)
        out[i] = ' ';
      continue;
    }
    if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const size_t end = out.find("*/", i + 2);
      // An unterminated block comment is blanked to the end of the text.
      const size_t stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n' && out[i] != '\r')
          out[i] = ' ';
      }
      // Steps back one because the loop's `++i` would otherwise skip the byte after the comment.
      --i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      continue;
    if (c == ',') {
      pendingComma = i;
      continue;
    }
    // Any other byte is a value or punctuation, so the pending comma is cleared after the check.
    if ((c == '}' || c == ']') && commas && pendingComma != std::string::npos)
      out[pendingComma] = ' ';
    pendingComma = std::string::npos;
  }
  return out;
}

bool hasJSONExtras(std::string_view text, JSONDialect dialect) {
  // True for any comment in a comment dialect, and for a blanked trailing comma in the last
  // dialect.
  return blankJSONExtras(text, dialect) != text;
}

base::Result<Json> parseAgentJSON(std::string_view text, JSONDialect dialect) {
  return parsedAs(text, dialect);
}

// `want` has the edit applied to the parsed tree, where any non-object on the path is replaced by
// an object. In the text, a non-object member on the path fails instead.
base::Result<std::string> spliceJSONMember(std::string_view text,
                                           const std::vector<std::string>& containerPath,
                                           std::string_view key, const Json& value,
                                           JSONDialect dialect) {
  const std::string blank = blankJSONExtras(text, dialect);
  // The blanked copy is parsed, and its offsets are the ones the Scanner reports.
  TRY_ASSIGN(Json want, parsed(blank));
  {
    Json* at = &want;
    for (const auto& p : containerPath) {
      Json& next = (*at)[p];
      if (!next.is_object())
        next = Json::object();
      at = &next;
    }
    (*at)[std::string(key)] = value;
  }
  const Scanner s(blank);
  const size_t start = s.skipSpace(0);
  // Text holding only comments is refused, and text that is wholly blank is written fresh from
  // `want`.
  if (start >= blank.size() && blank != text)
    return base::fail("a file of comments alone is not rewritten");
  if (start >= blank.size()) {
    // An empty file: the whole document in the writer's layout.
    return base::jsondoc::write(want) + "\n";
  }
  TRY_ASSIGN(Object obj, s.object(start));
  const Layout l = layoutOf(text, s, obj);
  std::string result;
  size_t depth = 0;
  // At each depth the name is the next path element, and at the final depth it is `key`. For
  // duplicate keys the last one is taken.
  for (;; ++depth) {
    const std::string_view name = depth < containerPath.size()
                                      ? std::string_view(containerPath[depth])
                                      : std::string_view(key);
    const Member* found = nullptr;
    for (const auto& m : obj.members) {
      if (m.key == name)
        found = &m;
    }
    const bool last = depth == containerPath.size();
    // An existing entry has only its value bytes replaced, rendered over lines when its object
    // spans lines, indented from the key's line.
    if (found && last) {
      // An object written on one line gets the value on one line too.
      const std::string indent = s.lineIndent(found->keyStart);
      const std::string outer = s.lineIndent(obj.open);
      Layout here = l;
      if (indent.size() > outer.size() && indent.starts_with(outer))
        here.unit = indent.substr(outer.size());
      const std::string rendered =
          s.newlineBetween(obj.open, obj.close) ? render(value, indent, here) : compact(value);
      result = std::string(text.substr(0, found->valueStart)) + rendered +
               std::string(text.substr(found->valueEnd));
      break;
    }
    // Descends into an existing object on the path; `blank` is read so a comment before it cannot
    // hide the `{`.
    if (found && blank[found->valueStart] == '{') {
      TRY_ASSIGN(obj, s.object(found->valueStart));
      continue;
    }
    if (found) // a member of another type in the way: the writer's layout decides
      return base::fail("member " + std::string(name) + " is not an object");
    // The missing member holds the rest of the path down to the entry.
    Json inserted = value;
    // Wraps the value in objects for the rest of the path. With path [a,b,c] and `b` missing at
    // depth 1, the member `b` is inserted holding {"c":{key:value}}.
    if (!last) {
      inserted = Json::object();
      inserted[std::string(key)] = value;
      for (size_t i = containerPath.size(); i > depth + 1; --i) {
        Json outer = Json::object();
        outer[containerPath[i - 1]] = std::move(inserted);
        inserted = std::move(outer);
      }
    }
    result = insertMember(text, blank, s, obj, name, inserted, l);
    break;
  }
  // The result is parsed in the file's dialect, and any difference from `want` fails the edit.
  TRY_ASSIGN(const Json got, parsedAs(result, dialect));
  if (!sameDocument(got, want))
    return base::fail("the edit would change more than the entry");
  return result;
}

base::Result<std::optional<std::string>>
removeJSONMember(std::string_view text, const std::vector<std::string>& path, std::string_view key,
                 bool dropEmptyContainers, JSONDialect dialect) {
  const std::string blank = blankJSONExtras(text, dialect);
  TRY_ASSIGN(Json want, parsed(blank));
  // `chain[d]` is the object at depth d of the path in `want`; a missing or non-object step means
  // there is nothing to remove.
  std::vector<Json*> chain{&want};
  for (const auto& p : path) {
    Json* next = base::jsondoc::objectMember(*chain.back(), p);
    if (!next)
      return std::optional<std::string>();
    chain.push_back(next);
  }
  if (!chain.back()->contains(std::string(key)))
    return std::optional<std::string>();
  // Removing a missing key gives nullopt above, so a result always reflects a real removal.
  chain.back()->erase(std::string(key));

  // Which member goes: the entry, or the outermost container it leaves empty.
  size_t removeAt = path.size(); // depth of the object holding the member that goes
  std::string removeKey(key);
  if (dropEmptyContainers) {
    // Empty containers are dropped from the innermost outward, stopping before the top object. For
    // path [mcp, servers], removing the only server when `mcp` holds only `servers` removes `mcp`
    // itself.
    for (size_t d = path.size(); d > 0 && chain[d]->empty(); --d) {
      chain[d - 1]->erase(path[d - 1]);
      removeAt = d - 1;
      removeKey = path[d - 1];
    }
  }

  const Scanner s(blank);
  TRY_ASSIGN(Object obj, s.object(s.skipSpace(0)));
  // Walks the text's objects down to the one holding the member that goes.
  for (size_t d = 0; d < removeAt; ++d) {
    const Member* found = nullptr;
    for (const auto& m : obj.members) {
      if (m.key == path[d])
        found = &m;
    }
    if (!found)
      return base::fail("member " + path[d] + " not found");
    TRY_ASSIGN(obj, s.object(found->valueStart));
  }
  size_t index = obj.members.size();
  for (size_t i = 0; i < obj.members.size(); ++i) {
    if (obj.members[i].key == removeKey)
      index = i;
  }
  if (index == obj.members.size())
    return base::fail("member " + removeKey + " not found");
  const Member& gone = obj.members[index];
  // Where comments stand beside the member, its own lines go and every comment stays (one on
  // its own line goes with it).
  const size_t cutFrom = obj.members.size() == 1 ? obj.open + 1
                         : index > 0             ? obj.members[index - 1].valueEnd
                                                 : gone.keyStart;
  const size_t cutTo = obj.members.size() == 1 ? obj.close
                       : index > 0             ? gone.valueEnd
                                               : obj.members[index + 1].keyStart;
  // Comments or blanked commas inside the cut would be lost, so that case removes whole lines
  // instead.
  const bool commented = extrasBetween(text, blank, cutFrom, gone.keyStart) ||
                         extrasBetween(text, blank, gone.valueEnd, cutTo);
  std::string result;
  if (commented) {
    // Whole-line removal needs the member to start its line and to be followed on its line by at
    // most a comma and a comment.
    const size_t from = lineStart(text, gone.keyStart);
    bool comma = false;
    const size_t to = restOfLineEnd(blank, gone.valueEnd, &comma);
    if (blank.substr(from, gone.keyStart - from).find_first_not_of(" \t") !=
            std::string_view::npos ||
        to == std::string_view::npos)
      return base::fail("the quorvel entry shares its line with other members or comments");
    // A trailing comma the dialect allows is blanked in `blank`: the text tells whether the
    // entry had one.
    size_t next = gone.valueEnd;
    while (next < to && (text[next] == ' ' || text[next] == '\t'))
      ++next;
    // The blanked text may hide a trailing comma, so the original text settles whether the entry
    // had one.
    comma = comma || (next < to && text[next] == ',');
    result = std::string(text.substr(0, from)) + std::string(text.substr(to));
    // The last member gone: the comma after the one before it goes too (unless the dialect
    // allows it there and the entry had one after it).
    if (!comma && index > 0) {
      const size_t c = s.skipSpace(obj.members[index - 1].valueEnd);
      if (c < from && blank[c] == ',')
        result.erase(c, 1);
    }
  } else if (obj.members.size() == 1) {
    result = std::string(text.substr(0, obj.open + 1)) + std::string(text.substr(obj.close));
  } else if (index > 0) {
    result = std::string(text.substr(0, obj.members[index - 1].valueEnd)) +
             std::string(text.substr(obj.members[index].valueEnd));
  } else {
    result = std::string(text.substr(0, obj.members[0].keyStart)) +
             std::string(text.substr(obj.members[1].keyStart));
  }
  // A cut that changed anything beyond the entry is refused.
  TRY_ASSIGN(const Json got, parsedAs(result, dialect));
  if (!sameDocument(got, want))
    return base::fail("the edit would change more than the entry");
  return std::optional<std::string>(std::move(result));
}

namespace {

// Null when a path step is missing or is not an object, or when the key is absent.
const Json* memberAt(const Json& doc, const std::vector<std::string>& path, std::string_view key) {
  const Json* at = &doc;
  for (const auto& p : path) {
    auto it = at->find(p);
    if (it == at->end() || !it->is_object())
      return nullptr;
    at = &*it;
  }
  auto it = at->find(std::string(key));
  return it == at->end() ? nullptr : &*it;
}

// Where the elements of an array stand in the text.
struct Elements {
  size_t open = 0;
  size_t close = 0;
  std::vector<std::pair<size_t, size_t>> items; // start and end of each
};

// Works like Scanner::object for arrays; the callers pass raw text because they refuse files with
// extras.
base::Result<Elements> arrayAt(std::string_view text, const Scanner& s, size_t open) {
  if (open >= text.size() || text[open] != '[')
    return base::fail("expected an array");
  Elements a;
  a.open = open;
  size_t i = s.skipSpace(open + 1);
  if (i < text.size() && text[i] == ']') {
    a.close = i;
    return a;
  }
  for (;;) {
    TRY_ASSIGN(const size_t end, s.valueEnd(i));
    a.items.emplace_back(i, end);
    i = s.skipSpace(end);
    if (i < text.size() && text[i] == ',') {
      i = s.skipSpace(i + 1);
      continue;
    }
    if (i < text.size() && text[i] == ']') {
      a.close = i;
      return a;
    }
    return base::fail("expected ',' or ']'");
  }
}

} // namespace

// The text comes back unchanged when the current value already equals the committed one. A failed
// splice also leaves the text unchanged, so a result is given whenever the commit holds the
// member.
std::optional<std::string> keepCommittedJSONMember(std::string_view text,
                                                   std::string_view committed,
                                                   const std::vector<std::string>& containerPath,
                                                   std::string_view key, JSONDialect dialect) {
  auto held = parsedAs(committed, dialect);
  auto now = parsedAs(text, dialect);
  if (!held || !now)
    return std::nullopt;
  const Json* value = memberAt(*held, containerPath, key);
  if (!value)
    return std::nullopt;
  if (const Json* here = memberAt(*now, containerPath, key); here && sameDocument(*here, *value))
    return std::string(text);
  auto spliced = spliceJSONMember(text, containerPath, key, *value, dialect);
  return spliced ? *spliced : std::string(text);
}

namespace {

// The member `key` of the object at `path` (members of the top object downwards), when the text
// has one.
base::Result<std::optional<Member>> memberIn(const Scanner& s, const std::vector<std::string>& path,
                                             std::string_view key) {
  // An error comes back when a path member is not an object, and an empty optional when a name is
  // missing.
  TRY_ASSIGN(Object obj, s.object(s.skipSpace(0)));
  for (const auto& p : path) {
    const Member* found = nullptr;
    for (const auto& m : obj.members) {
      if (m.key == p)
        found = &m;
    }
    if (!found)
      return std::optional<Member>();
    TRY_ASSIGN(obj, s.object(found->valueStart));
  }
  for (const auto& m : obj.members) {
    if (m.key == key)
      return std::optional<Member>(m);
  }
  return std::optional<Member>();
}

// Null unless the final member exists and is an array.
Json* arrayMemberOf(Json& doc, const std::vector<std::string>& path, std::string_view key) {
  Json* at = &doc;
  for (const auto& p : path) {
    at = base::jsondoc::objectMember(*at, p);
    if (!at)
      return nullptr;
  }
  auto it = at->find(std::string(key));
  return it != at->end() && it->is_array() ? &*it : nullptr;
}

} // namespace

std::optional<std::string> memberValueText(std::string_view text,
                                           const std::vector<std::string>& containerPath,
                                           std::string_view key, JSONDialect dialect) {
  // The offsets come from the blanked text but cut the original, so comments inside the value are
  // kept.
  const std::string blank = blankJSONExtras(text, dialect);
  const Scanner s(blank);
  auto member = memberIn(s, containerPath, key);
  if (!member || !*member)
    return std::nullopt;
  return std::string(
      text.substr((*member)->valueStart, (*member)->valueEnd - (*member)->valueStart));
}

base::Result<std::string> restoreJSONMemberText(std::string_view text,
                                                const std::vector<std::string>& containerPath,
                                                std::string_view key, std::string_view valueText,
                                                JSONDialect dialect) {
  // The value text is checked by wrapping it as member "v" of an object, which accepts any value
  // form and the dialect's comments.
  TRY_ASSIGN(const Json value,
             parsedAs(std::string("{\"v\":") + std::string(valueText) + "}", dialect));
  const std::string blank = blankJSONExtras(text, dialect);
  const Scanner s(blank);
  TRY_ASSIGN(const auto member, memberIn(s, containerPath, key));
  // With no member in place, the parsed value is spliced in, so the value text's own layout is not
  // kept.
  if (!member)
    return spliceJSONMember(text, containerPath, key, value["v"], dialect);
  TRY_ASSIGN(Json want, parsedAs(text, dialect));
  {
    Json* at = &want;
    for (const auto& p : containerPath)
      at = &(*at)[p];
    (*at)[std::string(key)] = value["v"];
  }
  // The saved text replaces the current value bytes as they were written.
  std::string result = std::string(text.substr(0, member->valueStart)) + std::string(valueText) +
                       std::string(text.substr(member->valueEnd));
  TRY_ASSIGN(const Json got, parsedAs(result, dialect));
  if (!sameDocument(got, want))
    return base::fail("the edit would change more than the entry");
  return result;
}

base::Result<std::string> appendJSONArrayValue(std::string_view text,
                                               const std::vector<std::string>& containerPath,
                                               std::string_view key, const Json& value,
                                               JSONDialect dialect) {
  // Lists are edited only in files without comments or trailing commas.
  if (blankJSONExtras(text, dialect) != text)
    return base::fail("a list beside comments is not edited");
  TRY_ASSIGN(Json want, parsed(text));
  const Scanner s(text);
  TRY_ASSIGN(const auto member, memberIn(s, containerPath, key));
  Json* list = arrayMemberOf(want, containerPath, key);
  if (!member || !list) {
    if (member)
      return base::fail("member " + std::string(key) + " is not an array");
    // A missing member gets a new one-element array.
    return spliceJSONMember(text, containerPath, key, Json::array({value}));
  }
  list->push_back(value);
  TRY_ASSIGN(const Elements a, arrayAt(text, s, member->valueStart));
  std::string result;
  // An empty array gets the value in compact form, so `[]` becomes `["x"]`.
  if (a.items.empty()) {
    result = std::string(text.substr(0, a.open + 1)) + compact(value) +
             std::string(text.substr(a.close));
  } else {
    const size_t end = a.items.back().second;
    // The separator the array's elements already stand with; a document written without blanks
    // gets none.
    std::string sep =
        a.items.size() > 1
            ? std::string(text.substr(a.items[a.items.size() - 2].second,
                                      a.items.back().first - a.items[a.items.size() - 2].second))
        : text.find(": ") == std::string_view::npos && text.find(", ") == std::string_view::npos
            ? ","
            : ", ";
    std::string rendered = compact(value);
    // Elements one a line: the new one on a line of its own, laid out as the file is.
    if (s.newlineBetween(a.open, a.items.front().first)) {
      const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
      const std::string indent = s.lineIndent(a.items.back().first);
      sep = "," + eol + indent;
      if (!value.is_primitive() && s.newlineBetween(a.items.back().first, end)) {
        Layout l;
        l.eol = eol;
        const std::string outer = s.lineIndent(a.open);
        if (indent.size() > outer.size() && indent.starts_with(outer))
          l.unit = indent.substr(outer.size());
        rendered = render(value, indent, l);
      }
    }
    result = std::string(text.substr(0, end)) + sep + rendered + std::string(text.substr(end));
  }
  TRY_ASSIGN(const Json got, parsed(result));
  if (!sameDocument(got, want))
    return base::fail("the edit would change more than the entry");
  return result;
}

base::Result<std::string> removeJSONArrayElement(std::string_view text,
                                                 const std::vector<std::string>& containerPath,
                                                 std::string_view key, size_t index,
                                                 bool dropEmptyMember, JSONDialect dialect) {
  if (blankJSONExtras(text, dialect) != text)
    return base::fail("a list beside comments is not edited");
  TRY_ASSIGN(Json want, parsed(text));
  Json* list = arrayMemberOf(want, containerPath, key);
  const Scanner s(text);
  TRY_ASSIGN(const auto member, memberIn(s, containerPath, key));
  // The index is checked against the parsed list, and the text's elements stand in the same order.
  if (!list || !member || index >= list->size())
    return base::fail("no such element");
  list->erase(index);
  TRY_ASSIGN(const Elements a, arrayAt(text, s, member->valueStart));
  // Removing the only element with `dropEmptyMember` removes the whole member. Its nullopt case
  // keeps the text.
  if (a.items.size() == 1 && dropEmptyMember) {
    TRY_ASSIGN(auto removed, removeJSONMember(text, containerPath, key, false));
    return removed ? *removed : std::string(text);
  }
  std::string result;
  if (a.items.size() == 1) {
    result = std::string(text.substr(0, a.open + 1)) + std::string(text.substr(a.close));
  } else if (index > 0) {
    result = std::string(text.substr(0, a.items[index - 1].second)) +
             std::string(text.substr(a.items[index].second));
  } else {
    result =
        std::string(text.substr(0, a.items[0].first)) + std::string(text.substr(a.items[1].first));
  }
  TRY_ASSIGN(const Json got, parsed(result));
  if (!sameDocument(got, want))
    return base::fail("the edit would change more than the entry");
  return result;
}

base::Result<std::string> appendJSONArrayString(std::string_view text, std::string_view key,
                                                std::string_view value, JSONDialect dialect) {
  // Appends at the top object, with no container path.
  return appendJSONArrayValue(text, {}, key, Json(std::string(value)), dialect);
}

base::Result<std::optional<std::string>>
removeJSONArrayString(std::string_view text, std::string_view key, std::string_view value,
                      bool dropEmptyMember, JSONDialect dialect) {
  if (blankJSONExtras(text, dialect) != text)
    return base::fail("a list beside comments is not edited");
  TRY_ASSIGN(Json doc, parsed(text));
  const Json* list = arrayMemberOf(doc, {}, key);
  if (!list)
    return std::optional<std::string>();
  // Only the first matching string is removed.
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].is_string() && (*list)[i].get<std::string>() == value) {
      TRY_ASSIGN(auto result, removeJSONArrayElement(text, {}, key, i, dropEmptyMember, dialect));
      return std::optional<std::string>(std::move(result));
    }
  }
  return std::optional<std::string>();
}

} // namespace cliapp
