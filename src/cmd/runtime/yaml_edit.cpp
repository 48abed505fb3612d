/*
 * Reads the first YAML document into a runtimeJSONValue tree, applies a set, delete or deep merge
 * to that tree, and writes the result back. Decoding is capped in node count and depth, and it
 * keeps each number's source text. A set of a one-line scalar first tries to replace only that
 * scalar's characters in the original text. It keeps that splice only if the spliced file decodes
 * to the same tree as the edited one. Otherwise encodeRuntimeYAML writes the whole tree in
 * four-space block layout. editFile hands the decoder, this encoder choice and the change to
 * editRuntimeTreeFile, and parseYAMLVerb turns each verb into a runtimeTreeVerb for
 * runRuntimeTreeVerb.
 */
#include "cmd/runtime/yaml_edit.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "cmd/runtime/preview.h"
#include "cmd/runtime/runtime.h"
#include "userconfig/yaml_text.h"

namespace cmd {
namespace {

using Value = runtimeJSONValue;
using Kind = runtimeJSONValue::Kind;

// Aliases are expanded into copies: a few nested aliases can name billions of nodes.
constexpr size_t kMaxYAMLNodes = 1'000'000;
// decode compares each node's nesting depth with this limit, so a document nested more than 1000
// levels fails with "document too large" instead of recursing without end.
constexpr size_t kMaxYAMLDepth = 1000;

// writeNode writes this key unquoted, and spliceScalar refuses any path that passes through it.
constexpr std::string_view kMergeKey = "<<";

// True only for a non-empty run of ASCII digits, so an empty view gives false.
bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A plain scalar that a YAML 1.2 reader takes as a number (underscores allowed in integers).
bool plainNumber(std::string_view raw) {
  // Underscores are dropped and one leading sign is stripped before the checks, so "-1_000" is
  // tested as "1000".
  std::string s = base::replaceAll(raw, "_", "");
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-'))
    v.remove_prefix(1);
  if (v == ".inf" || v == ".Inf" || v == ".INF")
    return true;
  // NaN is matched on the raw text, so it counts only when written unsigned and without
  // underscores.
  if (raw == ".nan" || raw == ".NaN" || raw == ".NAN")
    return true;
  // A prefixed integer needs at least one digit after the prefix: "0x1F" is a number and "0x" is
  // not.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o' || v[1] == 'b'))
    return v.substr(2).find_first_not_of(v[1] == 'x'   ? "0123456789abcdefABCDEF"
                                         : v[1] == 'o' ? "01234567"
                                                       : "01") == std::string_view::npos;
  // An unprefixed scalar with underscores is a number only if it is plain digits: "1_000" passes
  // and "1_0.5" does not.
  if (raw.find('_') != std::string_view::npos)
    return isDigits(v);
  // [0-9]+(\.[0-9]*)?|\.[0-9]+, then an optional exponent.
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9')
      ++i;
    return i - from;
  };
  // Example "1.5e3": one digit, the point, one more digit (mantissa 2), then 'e' and one exponent
  // digit, ending at size 5, which gives true. "." has mantissa 0 and gives false, and "1e" gives
  // false because its exponent has no digits.
  size_t mantissa = digits();
  if (i < v.size() && v[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0)
    return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-'))
      ++i;
    if (digits() == 0)
      return false;
  }
  // Any leftover character rejects the scalar, so "12px" is a string.
  return i == v.size();
}

// An empty plain scalar counts as null, as do the tilde and three spellings of the word.
bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only these six spellings are booleans; "yes" or "on" decode as strings.
std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE")
    return true;
  if (s == "false" || s == "False" || s == "FALSE")
    return false;
  return std::nullopt;
}

// The node counter is shared by every recursive decode call, so the limit bounds the total number
// of nodes, including copies that alias expansion makes.
struct Decoder {
  size_t nodes = 0;

  base::Result<Value> scalar(const YAML::Node& n) {
    Value v;
    const std::string& raw = n.Scalar();
    const std::string& tag = n.Tag();
    // The "!" tag, which the yaml-cpp reader gives quoted scalars, or an explicit str tag keeps
    // the text a string even when it reads like null, a boolean or a number.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      v.kind = Kind::String;
      v.text = raw;
    } else if (isNullWord(raw)) {
      v.kind = Kind::Null;
    } else if (auto b = boolWord(raw)) {
      v.kind = Kind::Bool;
      v.boolean = *b;
    } else if (plainNumber(raw)) {
      v.kind = Kind::Number;
      v.text = raw; // written back as it was read
    } else {
      v.kind = Kind::String;
      v.text = raw;
    }
    return v;
  }

  // A key's text form. A null key is the empty string; a collection as a key is refused.
  base::Result<std::string> key(const YAML::Node& k) {
    // Both a missing key and a null key become "", so they name the same member.
    if (k.IsNull())
      return std::string();
    if (!k.IsScalar())
      return base::fail("collection key");
    TRY_ASSIGN(Value v, scalar(k));
    switch (v.kind) {
    case Kind::Bool:
      return std::string(v.boolean ? "true" : "false");
    // A number key containing a point, an exponent or the n of .inf/.nan, and not hex, is
    // rewritten through parseFloat and formatFloat, so "1.0" and "1.00" give one key text.
    // Integers keep their written text.
    case Kind::Number:
      if (v.text.find_first_of(".eEnN") != std::string::npos &&
          v.text.find_first_of("xX") == std::string::npos)
        if (auto d = base::parseFloat(base::replaceAll(v.text, "_", "")))
          return base::formatFloat(*d);
      return v.text;
    default:
      return v.text;
    }
  }

  // Each call counts one node before it checks the limits, and the root is decoded at depth 0.
  base::Result<Value> decode(const YAML::Node& n, size_t depth) {
    if (++nodes > kMaxYAMLNodes || depth > kMaxYAMLDepth)
      return base::fail("document too large");
    switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value{};
    case YAML::NodeType::Scalar:
      return scalar(n);
    case YAML::NodeType::Sequence: {
      Value v;
      v.kind = Kind::Array;
      for (const YAML::Node& item : n) {
        TRY_ASSIGN(Value child, decode(item, depth + 1));
        v.items.push_back(std::move(child));
      }
      return v;
    }
    case YAML::NodeType::Map: {
      Value v = Value::object();
      // Scalar keys are compared by quoted-or-plain plus their written text, so a repeated key
      // fails. Collection keys skip this set and are refused in key().
      std::set<std::pair<std::string, std::string>> seen; // (tag, text) of the keys as written
      for (const auto& entry : n) {
        const YAML::Node& k = entry.first;
        if (k.IsScalar() && !seen.insert({k.Tag() == "!" ? "!" : "?", k.Scalar()}).second)
          return base::fail("key defined twice");
        TRY_ASSIGN(std::string name, key(k));
        TRY_ASSIGN(Value child, decode(entry.second, depth + 1));
        v.members[name] = std::move(child);
      }
      return v;
    }
    }
    return Value{};
  }
};

// A number the verb brought in. Integral values below 2^53 are written as integers, others in
// the short general form with a decimal point, so that older YAML readers take them as floats.
std::string freshNumber(const std::string& text) {
  // A number with no point or exponent is written unchanged. For "2.0", the value is integral and
  // below 2^53, so the result is "2". For 1e20, the value is at or above 2^53, so formatFloat is
  // used; a form like 1e+20 then gets ".0" before the 'e' and becomes 1.0e+20.
  if (text.find_first_of(".eE") == std::string::npos)
    return text;
  const std::optional<double> d = base::parseFloat(text);
  if (!d)
    return text;
  if (std::trunc(*d) == *d && std::fabs(*d) < 9007199254740992.0)
    return std::to_string(static_cast<int64_t>(*d));
  std::string out = base::formatFloat(*d);
  const size_t e = out.find('e');
  if (e != std::string::npos && out.find('.') == std::string::npos)
    out.insert(e, ".0");
  return out;
}

std::string pad(size_t n) {
  return std::string(n, ' ');
}

// A multi-line string as a literal block, when the block reads back as the same text.
std::optional<std::string> literalBlock(const std::string& s, size_t indent) {
  // A single-line string is quoted instead. Control characters other than newline, and DEL, cannot
  // appear in a literal block, so they refuse it.
  if (s.find('\n') == std::string::npos || !base::validUTF8(s))
    return std::nullopt;
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n') || c == 0x7f)
      return std::nullopt;
  const size_t end = s.find_last_not_of('\n');
  // A string made only of newlines has no body and falls back to quoting.
  if (end == std::string::npos)
    return std::nullopt;
  const std::string body = s.substr(0, end + 1);
  const size_t trailing = s.size() - body.size();
  const size_t firstText = body.find_first_not_of('\n');
  // A body whose first text line starts with a space would make a reader infer deeper indentation,
  // so it is refused. firstText is always valid because body has at least one non-newline
  // character.
  if (body[firstText] == ' ')
    return std::nullopt;
  // The chomping indicator depends on the trailing newlines: none gives "|-", one gives "|", and
  // more give "|+". For "a\n\n", trailing is 2, so the output is "|+", the indented line "a", then
  // one extra blank line.
  std::string out = trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n";
  for (const std::string& line : base::split(body, "\n"))
    out += line.empty() ? "\n" : pad(indent) + line + "\n";
  for (size_t k = 1; k < trailing; ++k)
    out += "\n";
  return out;
}

std::string scalarText(const Value& v) {
  switch (v.kind) {
  case Kind::Null:
    return "null";
  case Kind::Bool:
    return v.boolean ? "true" : "false";
  case Kind::Number:
    // Numbers the verb brought in are normalized; decoded numbers are written exactly as read.
    return v.fresh ? freshNumber(v.text) : v.text;
  case Kind::String:
    return userconfig::yamlScalar(v.text);
  case Kind::Array:
    return "[]";
  case Kind::Object:
    return "{}";
  }
  return "null";
}

// Only non-empty collections become blocks. Empty ones are written inline as "[]" or "{}".
bool isBlock(const Value& v) {
  return (v.isArray() && !v.items.empty()) || (v.isObject() && !v.members.empty());
}

void writeNode(std::string& out, const Value& v, size_t indent, bool inlineFirst);

// The value after "key:" or "-": a nested block on the next lines (mappings under a key
// `childIndent` deep), a literal block, or a scalar on the same line.
void writeChild(std::string& out, const Value& v, size_t childIndent, bool inSequence,
                size_t itemIndent) {
  // Inside a sequence, a block child starts on the dash's own line. For example, "- a: 1" is
  // followed by "  b: 2", indented at itemIndent.
  if (isBlock(v)) {
    if (inSequence) {
      out += ' ';
      writeNode(out, v, itemIndent, true);
    } else {
      out += '\n';
      writeNode(out, v, childIndent, false);
    }
    return;
  }
  if (v.kind == Kind::String)
    if (std::optional<std::string> block = literalBlock(v.text, childIndent)) {
      out += ' ' + *block;
      return;
    }
  out += ' ' + scalarText(v) + '\n';
}

void writeNode(std::string& out, const Value& v, size_t indent, bool inlineFirst) {
  bool first = true;
  // Every line gets its indentation except the first one when inlineFirst is set, because that
  // line follows "- " already written.
  const auto lead = [&] {
    if (!(first && inlineFirst))
      out += pad(indent);
    first = false;
  };
  if (v.isObject()) {
    for (const auto& [key, member] : v.members) {
      lead();
      // The merge key stays plain: quoted, it would be an ordinary key and the merge would be
      // lost to every reader.
      out += (key == kMergeKey ? key : userconfig::yamlScalar(key)) + ':';
      // A mapping's nested value goes four spaces deeper; itemIndent is unused here.
      writeChild(out, member, indent + 4, false, 0);
    }
    return;
  }
  for (const Value& item : v.items) {
    lead();
    out += '-';
    // Items nested under a dash continue at indent + 2, aligned after "- ", while block values
    // under a key still go four deeper.
    writeChild(out, item, indent + 4, true, indent + 2);
  }
}

// The parser's own error text is replaced by a message naming the file with forward slashes.
base::Result<Value> decodeFile(std::string_view content, std::string_view shown) {
  base::Result<Value> root = decodeRuntimeYAML(content);
  if (!root)
    return base::fail("invalid yaml file " + base::replaceAll(shown, "\\", "/"));
  return root;
}

base::Result<void> update(Value& node, const std::vector<std::string>& s, size_t at,
                          const Value& value, bool remove) {
  // The path is consumed one segment per call, starting at `at`, and each segment is trimmed.
  const bool last = at + 1 == s.size();
  const std::string k = base::trimSpace(s[at]);
  const auto joined = [&] {
    std::vector<std::string> rest(s.begin() + static_cast<std::ptrdiff_t>(at), s.end());
    return base::join(rest, ".");
  };
  // For "a.", the segments are ["a", ""], so the value replaces the whole node at a.
  if (last && k.empty()) {
    // A path ending in "." names the node reached so far.
    if (remove)
      return base::fail("yaml path is required");
    node = value;
    return {};
  }
  if (node.isObject()) {
    // Only the mapping's own keys: one that comes from a merge key is not found here, so a set
    // adds it to the mapping and a delete fails.
    if (last) {
      if (!remove) {
        node.members[k] = value;
        return {};
      }
      if (!node.members.erase(k))
        return base::fail("yaml path " + s[at] + " not found");
      return {};
    }
    // A set creates missing intermediate mappings: setting "a.b.c" on {} gives {a: {b: {c:
    // value}}}. A delete fails instead.
    Value* member = node.members.find(k);
    if (!member) {
      if (remove)
        return base::fail("yaml path " + joined() + " not found");
      member = &(node.members[k] = Value::object());
    }
    return update(*member, s, at + 1, value, remove);
  }
  if (node.isArray()) {
    const std::optional<int64_t> i = base::parseInt(k);
    // An index must name an existing item, so a set cannot append: index 1 on a one-item list
    // fails.
    if (!i || *i < 0 || static_cast<uint64_t>(*i) >= node.items.size())
      return base::fail("yaml array index " + base::goQuote(k) + " is invalid");
    if (!last)
      return update(node.items[static_cast<size_t>(*i)], s, at + 1, value, remove);
    if (remove)
      node.items.erase(node.items.begin() + *i);
    else
      node.items[static_cast<size_t>(*i)] = value;
    return {};
  }
  // Reached when the path continues past a scalar, for example "a.b" where a is 1.
  return base::fail("yaml path " + joined() + " traverses non-container value");
}

// Equal as the written files would read: scalars compare by their written form.
bool sameTree(const Value& a, const Value& b) {
  // Mappings must have equal keys in the same order. Null, boolean and number values compare by
  // written text, so a fresh "2.0" equals a decoded "2".
  if (a.kind != b.kind)
    return false;
  switch (a.kind) {
  case Kind::Object: {
    if (a.members.size() != b.members.size())
      return false;
    auto other = b.members.begin();
    for (const auto& [key, member] : a.members) {
      if (key != other->first || !sameTree(member, other->second))
        return false;
      ++other;
    }
    return true;
  }
  case Kind::Array:
    return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), sameTree);
  case Kind::String:
    return a.text == b.text;
  default:
    return scalarText(a) == scalarText(b);
  }
}

// The bytes of a one-line scalar value as the file writes it (an anchor before it excluded), or
// nothing for any other value: a block scalar, a collection, an alias, one spanning lines.
std::optional<std::pair<size_t, size_t>> scalarSpan(std::string_view src, const YAML::Node& n) {
  // A negative or past-the-end mark means there is no text position to splice.
  const int mark = n.Mark().pos;
  if (mark < 0 || static_cast<size_t>(mark) >= src.size())
    return std::nullopt;
  size_t pos = static_cast<size_t>(mark);
  // After an anchor like "&x value", the anchor name and the blanks after it are skipped. An
  // anchor followed by a line break has its value on a later line, so nothing is returned.
  if (src[pos] == '&') {
    pos = src.find_first_of(" \t\r\n", pos);
    pos = pos == std::string_view::npos ? src.size() : src.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos || src[pos] == '\r' || src[pos] == '\n')
      return std::nullopt;
  }
  const char open = src[pos];
  // A quoted scalar must close on its own line. In single quotes, '' is an escaped quote; in
  // double quotes, a backslash skips the next character.
  if (open == '"' || open == '\'') {
    for (size_t i = pos + 1; i < src.size() && src[i] != '\n'; ++i) {
      if (open == '"' && src[i] == '\\') {
        ++i; // an escaped character; a line-ending backslash fails at the line break
        if (i < src.size() && src[i] == '\n')
          return std::nullopt;
      } else if (src[i] == open) {
        if (open == '\'' && i + 1 < src.size() && src[i + 1] == '\'') {
          ++i;
          continue;
        }
        return std::pair{pos, i + 1};
      }
    }
    return std::nullopt;
  }
  // Only a written null word followed by a blank, a comment or the end matches; an empty value has
  // no characters to replace.
  if (n.IsNull()) {
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      const size_t end = pos + word.size();
      if (src.substr(pos, word.size()) == word &&
          (end == src.size() || std::string_view(" \t\r\n#").find(src[end]) != std::string::npos))
        return std::pair{pos, end};
    }
    return std::nullopt;
  }
  // A first character that starts a block scalar, a tag, an alias or a flow collection rules out a
  // splice.
  if (!n.IsScalar() || std::string_view("|>!*[{").find(open) != std::string_view::npos)
    return std::nullopt;
  // A plain scalar on one line is its own text; one folded from several lines is not.
  const std::string& text = n.Scalar();
  // A plain scalar must appear verbatim at its mark, which a value folded from several lines does
  // not.
  if (text.empty() || text.find('\n') != std::string::npos || src.substr(pos, text.size()) != text)
    return std::nullopt;
  return std::pair{pos, pos + text.size()};
}

// The file with only the characters of the scalar at the path replaced by `value`, when the
// path names a one-line scalar written there (not reached through an alias or a merge key) and
// the result reads back as `rewritten`; otherwise nothing, and the document is written whole.
std::optional<std::string> spliceScalar(std::string_view before,
                                        const std::vector<std::string>& segments,
                                        const Value& value, const Value& rewritten) {
  // Collections and multi-line strings always take the full rewrite.
  if (value.isObject() || value.isArray() ||
      (value.kind == Kind::String && value.text.find('\n') != std::string::npos))
    return std::nullopt;
  try {
    // The text is parsed again to get source marks, and any exception falls back to the full
    // rewrite through the catch.
    YAML::Node node = YAML::Load(std::string(before));
    Decoder keys;
    for (const std::string& segment : segments) {
      const std::string k = base::trimSpace(segment);
      // An empty segment or the merge key sends the edit to the full rewrite.
      if (k.empty() || k == kMergeKey)
        return std::nullopt;
      YAML::Node next;
      bool found = false;
      if (node.IsMap()) {
        for (const auto& entry : node) {
          base::Result<std::string> name = keys.key(entry.first);
          if (!name || *name != k)
            continue;
          // An alias's value is the anchored node, written before its key.
          if (entry.second.Mark().pos <= entry.first.Mark().pos)
            return std::nullopt;
          next.reset(entry.second);
          found = true;
          break;
        }
      } else if (node.IsSequence()) {
        const std::optional<int64_t> index = base::parseInt(k);
        // Item marks must increase. An alias item points back to its earlier anchor, so its mark
        // is not after the previous one.
        int previous = node.Mark().pos;
        int64_t i = 0;
        for (const auto& item : node) {
          if (item.Mark().pos <= previous)
            return std::nullopt; // an alias
          previous = item.Mark().pos;
          // A segment that is not an integer walks every item without a match and ends as not
          // found.
          if (index && i++ == *index) {
            next.reset(item);
            found = true;
            break;
          }
        }
      }
      if (!found)
        return std::nullopt;
      // reset rebinds the handle; assigning one YAML::Node to another would write into the
      // referenced node.
      node.reset(next);
    }
    const std::optional<std::pair<size_t, size_t>> span = scalarSpan(before, node);
    if (!span)
      return std::nullopt;
    // Strings are always quoted here and never made literal blocks, and fresh numbers are
    // normalized through scalarText.
    const std::string text =
        value.kind == Kind::String ? userconfig::yamlScalar(value.text) : scalarText(value);
    std::string spliced;
    spliced.reserve(before.size() + text.size());
    spliced.append(before.substr(0, span->first)).append(text).append(before.substr(span->second));
    // The splice is kept only if the spliced file decodes to the same tree that update produced.
    base::Result<Value> back = decodeRuntimeYAML(spliced);
    if (!back || !sameTree(*back, rewritten))
      return std::nullopt;
    return spliced;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

base::Result<runtimeFileEdit>
editFile(const std::filesystem::path& file, std::string_view shown,
         const std::function<base::Result<void>(Value&)>& change,
         const std::function<std::optional<std::string>(const Value&, std::string_view)>& splice =
             nullptr) {
  return editRuntimeTreeFile(
      file, shown, decodeFile,
      [&](const Value& root, std::string_view before) -> base::Result<std::string> {
        // A splice that gives nothing falls through to encoding the whole tree.
        if (splice)
          if (std::optional<std::string> spliced = splice(root, before))
            return std::move(*spliced);
        return encodeRuntimeYAML(root);
      },
      change);
}

} // namespace

// Parse errors and errors thrown while decoding both become failures carrying the exception's
// message.
base::Result<runtimeJSONValue> decodeRuntimeYAML(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  Decoder decoder;
  try {
    return decoder.decode(doc, 0);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

std::string encodeRuntimeYAML(const runtimeJSONValue& root) {
  std::string out;
  if (isBlock(root)) {
    writeNode(out, root, 0, false);
    return out;
  }
  // A multi-line string root becomes a literal block indented four spaces.
  if (root.kind == Kind::String)
    if (std::optional<std::string> block = literalBlock(root.text, 4))
      return *block;
  return scalarText(root) + '\n';
}

base::Result<runtimeJSONValue> updateRuntimeYAMLValue(runtimeJSONValue node,
                                                      std::vector<std::string> segments,
                                                      const runtimeJSONValue& value, bool remove) {
  // An empty path is refused. The node is taken by value, so the caller's tree is untouched.
  if (segments.empty())
    return base::fail("yaml path is required");
  TRY(update(node, segments, 0, value, remove));
  return node;
}

// Nested mappings merge key by key, and any other value replaces the old one. For target {a: {x:
// 1}}, the patch {a: {y: 2}} gives {a: {x: 1, y: 2}}, while the patch {a: 3} gives {a: 3}.
void mergeRuntimeYAMLObject(runtimeJSONValue& target, const runtimeJSONValue& patch) {
  for (const auto& [key, value] : patch.members) {
    Value& entry = target.members[key];
    if (value.isObject()) {
      // A mapping merged over a non-mapping first replaces it with an empty mapping.
      if (!entry.isObject())
        entry = Value::object();
      mergeRuntimeYAMLObject(entry, value);
    } else {
      entry = value; // null is stored: a merge never removes a key
    }
  }
}

base::Result<runtimeFileEdit> updateRuntimeYAML(const std::filesystem::path& file,
                                                std::string_view shown, std::string_view yamlPath,
                                                const runtimeJSONValue& value, bool remove) {
  // The path is split on every dot: "a.0.b" gives ["a", "0", "b"], and a key that itself contains
  // a dot is split too.
  const std::vector<std::string> segments = base::split(base::trimSpace(yamlPath), ".");
  return editFile(
      file, shown, [&](Value& root) { return update(root, segments, 0, value, remove); },
      [&](const Value& root, std::string_view before) -> std::optional<std::string> {
        // Deletes are never spliced; they always rewrite the whole document.
        if (remove)
          return std::nullopt;
        // root is the tree after update, which the spliced text must decode back to.
        return spliceScalar(before, segments, value, root);
      });
}

base::Result<runtimeFileEdit> mergeRuntimeYAML(const std::filesystem::path& file,
                                               std::string_view shown,
                                               const std::optional<runtimeJSONValue>& object) {
  // A merge passes no splice, so the document is always written whole.
  return editFile(file, shown, [&](Value& root) -> base::Result<void> {
    if (!root.isObject())
      return base::fail("yaml root must be an object in " + base::replaceAll(shown, "\\", "/"));
    if (object)
      mergeRuntimeYAMLObject(root, *object);
    return {};
  });
}

namespace {

// Each verb's parsed arguments are copied into a closure that runs later on the resolved file. An
// unknown verb fails.
base::Result<runtimeTreeVerb> parseYAMLVerb(std::string_view verb, std::string_view rest) {
  if (verb == "yaml_set_b64") {
    TRY_ASSIGN(parsedJSONSetCommand a, parseJSONSetCommand(rest));
    return runtimeTreeVerb{a.path, "updated yaml path " + a.jsonPath + " in: ", std::nullopt,
                           [a](const std::filesystem::path& file, std::string_view shown) {
                             return updateRuntimeYAML(file, shown, a.jsonPath, a.value, false);
                           }};
  }
  if (verb == "yaml_delete") {
    TRY_ASSIGN(parsedJSONDeleteCommand a, parseJSONDeleteCommand(rest));
    return runtimeTreeVerb{a.path, "deleted yaml path " + a.jsonPath + " in: ", std::nullopt,
                           [a](const std::filesystem::path& file, std::string_view shown) {
                             // The value is default-constructed because a delete never reads it.
                             return updateRuntimeYAML(file, shown, a.jsonPath, {}, true);
                           }};
  }
  if (verb == "yaml_merge_b64") {
    TRY_ASSIGN(parsedJSONMergeCommand a, parseJSONMergeCommand(rest));
    return runtimeTreeVerb{a.path, "merged yaml object into: ", std::nullopt,
                           [a](const std::filesystem::path& file, std::string_view shown) {
                             return mergeRuntimeYAML(file, shown, a.object);
                           }};
  }
  return base::fail("unknown yaml verb " + base::goQuote(verb));
}

} // namespace

base::Result<std::string> executeRuntimeYAMLVerb(std::string_view verb, std::string_view rest,
                                                 const std::filesystem::path& root) {
  // Argument errors return here, before runRuntimeTreeVerb is called.
  TRY_ASSIGN(runtimeTreeVerb parsed, parseYAMLVerb(verb, rest));
  return runRuntimeTreeVerb(root, parsed);
}

} // namespace cmd
