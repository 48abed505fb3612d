#include "edit/yaml_edit.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "base/yaml_scalar.h"

namespace edit {
namespace {

using Value = jsonValue;
using Kind = jsonValue::Kind;

// Aliases are expanded into copies when the document is decoded: a few nested aliases can name
// billions of nodes.
constexpr size_t kMaxYAMLNodes = 1'000'000;
constexpr size_t kMaxYAMLDepth = 1000;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::string_view kMergeKey = "<<";

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A plain scalar that a YAML 1.2 reader takes as a number (underscores allowed in integers).
bool plainNumber(std::string_view raw) {
  std::string s = base::replaceAll(raw, "_", "");
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-'))
    v.remove_prefix(1);
  if (v == ".inf" || v == ".Inf" || v == ".INF")
    return true;
  if (raw == ".nan" || raw == ".NaN" || raw == ".NAN")
    return true;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o' || v[1] == 'b'))
    return v.substr(2).find_first_not_of(v[1] == 'x'   ? "0123456789abcdefABCDEF"
                                         : v[1] == 'o' ? "01234567"
                                                       : "01") == std::string_view::npos;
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
  return i == v.size();
}

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE")
    return true;
  if (s == "false" || s == "False" || s == "FALSE")
    return false;
  return std::nullopt;
}

// A number the verb brought in. Integral values below 2^53 are written as integers, others in
// the short general form with a decimal point, so that older YAML readers take them as floats.
std::string freshNumber(const std::string& text) {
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
  if (s.find('\n') == std::string::npos || !base::validUTF8(s))
    return std::nullopt;
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n') || c == 0x7f)
      return std::nullopt;
  const size_t end = s.find_last_not_of('\n');
  if (end == std::string::npos)
    return std::nullopt;
  const std::string body = s.substr(0, end + 1);
  const size_t trailing = s.size() - body.size();
  const size_t firstText = body.find_first_not_of('\n');
  if (body[firstText] == ' ')
    return std::nullopt;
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
    return v.fresh ? freshNumber(v.text) : v.text;
  case Kind::String:
    return base::yamlScalar(v.text);
  case Kind::Array:
    return "[]";
  case Kind::Object:
    return "{}";
  }
  return "null";
}

bool isBlock(const Value& v) {
  return (v.isArray() && !v.items.empty()) || (v.isObject() && !v.members.empty());
}

void writeNode(std::string& out, const Value& v, size_t indent, bool inlineFirst, size_t unit);

// The value after "key:" or "-": a nested block on the next lines (mappings under a key
// `childIndent` deep), a literal block, or a scalar on the same line.
void writeChild(std::string& out, const Value& v, size_t childIndent, bool inSequence,
                size_t itemIndent, size_t unit) {
  if (isBlock(v)) {
    if (inSequence) {
      out += ' ';
      writeNode(out, v, itemIndent, true, unit);
    } else {
      out += '\n';
      writeNode(out, v, childIndent, false, unit);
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

// Block layout, `unit` spaces deeper per level of mapping; a sequence item's content stands two
// columns right of its "-".
void writeNode(std::string& out, const Value& v, size_t indent, bool inlineFirst, size_t unit) {
  bool first = true;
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
      out += (key == kMergeKey ? key : base::yamlScalar(key)) + ':';
      writeChild(out, member, indent + unit, false, 0, unit);
    }
    return;
  }
  for (const Value& item : v.items) {
    lead();
    out += '-';
    writeChild(out, item, indent + unit, true, indent + 2, unit);
  }
}

// One node of the first document as the file writes it. An alias is no node of its own: the
// reference to it points at the anchored node, so a change there reaches every alias.
struct Node;
struct Ref {
  Node* node = nullptr;
  bool alias = false;
  size_t mark = 0; // where the reference stands: the alias's "*", else the node's own mark
};
struct Node {
  enum class Type { Null, Scalar, Seq, Map };
  Type type = Type::Null;
  size_t mark = 0; // where its text begins, an anchor or tag included (an empty value: nothing)
  bool flow = false;
  bool anchored = false;
  std::string tag, text;
  std::vector<Ref> items;
  std::vector<std::pair<Ref, Ref>> entries;
};

struct Document {
  std::deque<Node> nodes;
  std::optional<Ref> root;
  bool anchors = false; // an anchor or an alias anywhere in the document
};

// Builds the node tree of the first document from the parser's events, which carry the byte
// offset where each node begins.
class TreeBuilder : public YAML::EventHandler {
public:
  explicit TreeBuilder(Document& doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    put(make(Node::Type::Null, mark, anchor));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    doc_.anchors = true;
    auto it = anchors_.find(anchor);
    Node* target = it != anchors_.end() ? it->second : &doc_.nodes.emplace_back();
    put(Ref{target, true, position(mark)});
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Ref r = make(Node::Type::Scalar, mark, anchor);
    r.node->tag = tag;
    r.node->text = value;
    put(r);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    open(Node::Type::Seq, mark, tag, anchor, style);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    open(Node::Type::Map, mark, tag, anchor, style);
  }
  void OnMapEnd() override { close(); }

private:
  static size_t position(const YAML::Mark& mark) {
    return mark.pos < 0 ? 0 : static_cast<size_t>(mark.pos);
  }
  Ref make(Node::Type type, const YAML::Mark& mark, YAML::anchor_t anchor) {
    Node& n = doc_.nodes.emplace_back();
    n.type = type;
    n.mark = position(mark);
    if (anchor != YAML::NullAnchor) {
      n.anchored = true;
      doc_.anchors = true;
      anchors_[anchor] = &n;
    }
    return Ref{&n, false, n.mark};
  }
  void open(Node::Type type, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
            YAML::EmitterStyle::value style) {
    Ref r = make(type, mark, anchor);
    r.node->tag = tag;
    r.node->flow = style == YAML::EmitterStyle::Flow;
    put(r);
    stack_.push_back(r.node);
    keys_.emplace_back();
  }
  void close() {
    stack_.pop_back();
    keys_.pop_back();
  }
  void put(const Ref& r) {
    if (stack_.empty()) {
      if (!doc_.root)
        doc_.root = r;
      return;
    }
    Node& top = *stack_.back();
    if (top.type == Node::Type::Seq) {
      top.items.push_back(r);
    } else if (!keys_.back()) {
      keys_.back() = r;
    } else {
      top.entries.emplace_back(*keys_.back(), r);
      keys_.back().reset();
    }
  }

  Document& doc_;
  std::map<YAML::anchor_t, Node*> anchors_;
  std::vector<Node*> stack_;
  std::vector<std::optional<Ref>> keys_;
};

// The first document of `text` (read without a byte-order mark), or the parser's complaint.
base::Result<std::unique_ptr<Document>> parseDocument(std::string_view text) {
  auto doc = std::make_unique<Document>();
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(*doc);
    parser.HandleNextDocument(builder);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return doc;
}

// A change an edit makes to one node, applied on top of its decoded value: a member set or
// removed, an item set or removed, or the whole value replaced.
struct Change {
  enum class What { Member, Item, Whole } what;
  std::string key;
  size_t index = 0;
  std::optional<Value> value; // none: removed
};
using Changes = std::map<const Node*, std::vector<Change>>;

struct Decoder {
  const Changes* changes = nullptr;
  size_t nodes = 0;

  Value scalar(const Node& n) const {
    Value v;
    const std::string& raw = n.text;
    if (n.type == Node::Type::Null) {
      v.kind = Kind::Null;
    } else if (n.tag == "!" || n.tag == "tag:yaml.org,2002:str") {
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
  base::Result<std::string> key(const Node& k) const {
    if (k.type == Node::Type::Null)
      return std::string();
    if (k.type != Node::Type::Scalar)
      return base::fail("collection key");
    Value v = scalar(k);
    switch (v.kind) {
    case Kind::Null:
      return std::string();
    case Kind::Bool:
      return std::string(v.boolean ? "true" : "false");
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

  base::Result<Value> decode(const Node& n, size_t depth) {
    if (++nodes > kMaxYAMLNodes || depth > kMaxYAMLDepth)
      return base::fail("document too large");
    Value v;
    switch (n.type) {
    case Node::Type::Null:
    case Node::Type::Scalar:
      v = scalar(n);
      break;
    case Node::Type::Seq:
      v.kind = Kind::Array;
      v.items.reserve(n.items.size());
      for (const Ref& item : n.items) {
        TRY_ASSIGN(Value child, decode(*item.node, depth + 1));
        v.items.push_back(std::move(child));
      }
      break;
    case Node::Type::Map: {
      v = Value::object();
      std::set<std::pair<std::string_view, std::string_view>> seen; // the keys as written
      for (const auto& [k, val] : n.entries) {
        if (k.node->type == Node::Type::Scalar &&
            !seen.insert({k.node->tag == "!" ? "!" : "?", k.node->text}).second)
          return base::fail("key defined twice");
        TRY_ASSIGN(std::string name, key(*k.node));
        TRY_ASSIGN(Value child, decode(*val.node, depth + 1));
        v.members[name] = std::move(child);
      }
      break;
    }
    }
    if (changes)
      if (auto it = changes->find(&n); it != changes->end())
        apply(v, it->second);
    return v;
  }

  static void apply(Value& v, const std::vector<Change>& list) {
    std::vector<size_t> removed;
    for (const Change& c : list) {
      switch (c.what) {
      case Change::What::Whole:
        v = *c.value;
        break;
      case Change::What::Member:
        if (c.value)
          v.members[c.key] = *c.value;
        else
          v.members.erase(c.key);
        break;
      case Change::What::Item:
        if (c.value)
          v.items[c.index] = *c.value;
        else
          removed.push_back(c.index);
        break;
      }
    }
    std::sort(removed.rbegin(), removed.rend());
    for (size_t i : removed)
      v.items.erase(v.items.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

base::Result<Value> decodeDocument(const Document& doc, const Changes* changes = nullptr) {
  if (!doc.root)
    return Value{};
  Decoder decoder{changes};
  return decoder.decode(*doc.root->node, 0);
}

// The mapping or sequence a mapping has for `key` only through its merge keys ("<<: *base" or
// "<<: [*a, *b]"; the first that has the key wins), or nothing.
const Value* inherited(const Value& mapping, std::string_view key) {
  const Value* merge = mapping.members.find(kMergeKey);
  if (!merge)
    return nullptr;
  const auto from = [&](const Value& source) -> const Value* {
    const Value* found = source.isObject() ? source.members.find(key) : nullptr;
    return found && (found->isObject() || found->isArray()) ? found : nullptr;
  };
  if (merge->isObject())
    return from(*merge);
  if (merge->isArray())
    for (const Value& source : merge->items)
      if (const Value* found = from(source))
        return found;
  return nullptr;
}

base::Result<void> updateValue(Value& node, const std::vector<std::string>& s, size_t at,
                               const Value& value, bool remove) {
  const bool last = at + 1 == s.size();
  const std::string k = base::trimSpace(s[at]);
  const auto joined = [&] {
    std::vector<std::string> rest(s.begin() + static_cast<std::ptrdiff_t>(at), s.end());
    return base::join(rest, ".");
  };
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
    Value* member = node.members.find(k);
    if (!member) {
      if (remove)
        return base::fail("yaml path " + joined() + " not found");
      // Below a key the node has only through a merge key, its own value starts as a copy of
      // the merged one: a mapping of its own replaces the merged one whole.
      const Value* merged = inherited(node, k);
      member = &(node.members[k] = merged ? *merged : Value::object());
    }
    return updateValue(*member, s, at + 1, value, remove);
  }
  if (node.isArray()) {
    const std::optional<int64_t> i = base::parseInt(k);
    if (!i || *i < 0 || static_cast<uint64_t>(*i) >= node.items.size())
      return base::fail("yaml array index " + base::goQuote(k) + " is invalid");
    if (!last)
      return updateValue(node.items[static_cast<size_t>(*i)], s, at + 1, value, remove);
    if (remove)
      node.items.erase(node.items.begin() + *i);
    else
      node.items[static_cast<size_t>(*i)] = value;
    return {};
  }
  return base::fail("yaml path " + joined() + " traverses non-container value");
}

// Equal as the written files would read: scalars compare by their written form.
bool sameTree(const Value& a, const Value& b) {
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

// A string in double quotes with YAML's escapes, for flow collections.
std::string doubleQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + '"';
}

// A value in flow style, on one line, for a collection the file writes in flow style.
std::string flowText(const Value& v) {
  switch (v.kind) {
  case Kind::Array: {
    std::vector<std::string> items;
    for (const Value& item : v.items)
      items.push_back(flowText(item));
    return "[" + base::join(items, ", ") + "]";
  }
  case Kind::Object: {
    std::vector<std::string> members;
    for (const auto& [key, member] : v.members) {
      Value k;
      k.kind = Kind::String;
      k.text = key;
      members.push_back((key == kMergeKey ? key : flowText(k)) + ": " + flowText(member));
    }
    return "{" + base::join(members, ", ") + "}";
  }
  case Kind::String: {
    const std::string plain = base::yamlScalar(v.text);
    if (plain.find_first_of(",[]{}#:\n") != std::string::npos && plain.front() != '"')
      return doubleQuoted(v.text);
    return plain;
  }
  default:
    return scalarText(v);
  }
}

// The text of the first document, and the positions in it that edits need.
class Text {
public:
  Text(std::string_view s, size_t end) : s_(s), end_(end) {}

  std::string_view str() const { return s_; }
  size_t end() const { return end_; }
  size_t lineStart(size_t p) const {
    const size_t nl = p == 0 ? std::string_view::npos : s_.rfind('\n', p - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }
  size_t lineEnd(size_t p) const { return std::min(s_.find('\n', p), end_); }
  size_t nextLine(size_t p) const {
    const size_t e = lineEnd(p);
    return e < end_ ? e + 1 : end_;
  }
  size_t column(size_t p) const { return p - lineStart(p); }
  size_t indent(size_t start) const {
    size_t i = start;
    while (i < end_ && s_[i] == ' ')
      ++i;
    return i - start;
  }
  bool blankOrComment(size_t start) const {
    const size_t e = lineEnd(start);
    size_t i = start;
    while (i < e && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\r'))
      ++i;
    return i == e || s_[i] == '#';
  }
  bool onlySpacesBefore(size_t p) const {
    for (size_t i = lineStart(p); i < p; ++i)
      if (s_[i] != ' ')
        return false;
    return true;
  }
  // Just past the last line, from the one holding `from`, whose content is indented deeper than
  // `col` (or, with `dashes`, is a "-" item at `col`); blank and comment lines in between belong,
  // those after the last such line do not.
  size_t blockEnd(size_t from, size_t col, bool dashes, bool anyColumn = false) const {
    size_t last = nextLine(from);
    for (size_t line = last; line < end_; line = nextLine(line)) {
      if (blankOrComment(line))
        continue;
      const size_t ind = indent(line);
      const size_t at = line + ind;
      const bool dash =
          dashes && ind == col && s_[at] == '-' &&
          (at + 1 >= end_ || s_[at + 1] == ' ' || s_[at + 1] == '\n' || s_[at + 1] == '\r');
      if (!anyColumn && ind <= col && !dash)
        break;
      last = nextLine(line);
    }
    return last;
  }
  // `p` with the line break before it taken off.
  size_t beforeBreak(size_t p) const {
    if (p > 0 && s_[p - 1] == '\n')
      --p;
    if (p > 0 && s_[p - 1] == '\r')
      --p;
    return p;
  }

private:
  std::string_view s_;
  size_t end_;
};

// Where a document that does not end the file ends: at its "---" or "..." line.
size_t documentEnd(std::string_view s, const std::optional<Ref>& root) {
  size_t line = 0;
  if (root) {
    const size_t nl = s.find('\n', root->mark);
    line = nl == std::string_view::npos ? s.size() : nl + 1;
  }
  for (; line < s.size();) {
    const std::string_view rest = s.substr(line);
    if ((rest.starts_with("---") || rest.starts_with("...")) &&
        (rest.size() == 3 || rest[3] == ' ' || rest[3] == '\t' || rest[3] == '\n' ||
         rest[3] == '\r'))
      return line;
    const size_t nl = s.find('\n', line);
    if (nl == std::string_view::npos)
      break;
    line = nl + 1;
  }
  return s.size();
}

// After the anchor and tag that may begin a node's text at `pos`: where its content begins.
size_t skipProperties(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == '&' || s[pos] == '!')) {
    pos = s.find_first_of(" \t\r\n", pos);
    if (pos == std::string_view::npos)
      return s.size();
    pos = s.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos)
      return s.size();
  }
  return pos;
}

// The bytes of a one-line scalar as the file writes it (an anchor or tag before it excluded),
// or nothing for any other value: a block scalar, a collection, one spanning lines.
std::optional<std::pair<size_t, size_t>> scalarSpan(std::string_view src, const Node& n) {
  if (n.mark >= src.size())
    return std::nullopt;
  const size_t pos = skipProperties(src, n.mark);
  if (pos >= src.size() || src[pos] == '\r' || src[pos] == '\n')
    return std::nullopt;
  const char open = src[pos];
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
  if (n.type == Node::Type::Null) {
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      const size_t end = pos + word.size();
      if (src.substr(pos, word.size()) == word &&
          (end == src.size() ||
           std::string_view(" \t\r\n#,]}").find(src[end]) != std::string::npos))
        return std::pair{pos, end};
    }
    return std::nullopt;
  }
  if (n.type != Node::Type::Scalar ||
      std::string_view("|>!*[{").find(open) != std::string_view::npos)
    return std::nullopt;
  // A plain scalar on one line is its own text; one folded from several lines is not.
  const std::string& text = n.text;
  if (text.empty() || text.find('\n') != std::string::npos || src.substr(pos, text.size()) != text)
    return std::nullopt;
  return std::pair{pos, pos + text.size()};
}

// Just past the bracket that closes the flow collection opening at `pos`.
std::optional<size_t> flowEnd(std::string_view s, size_t pos) {
  int depth = 0;
  for (size_t i = pos; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      for (++i; i < s.size() && s[i] != c; ++i)
        if (c == '"' && s[i] == '\\')
          ++i;
      continue;
    }
    if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) {
      i = s.find('\n', i);
      if (i == std::string_view::npos)
        return std::nullopt;
      continue;
    }
    if (c == '[' || c == '{')
      ++depth;
    else if ((c == ']' || c == '}') && --depth == 0)
      return i + 1;
  }
  return std::nullopt;
}

bool holdsAnchors(const Node& n) {
  if (n.anchored)
    return true;
  for (const Ref& item : n.items)
    if (item.alias || holdsAnchors(*item.node))
      return true;
  for (const auto& [k, v] : n.entries)
    if (k.alias || v.alias || holdsAnchors(*k.node) || holdsAnchors(*v.node))
      return true;
  return false;
}

struct TextEdit {
  size_t from, to;
  std::string text;
  size_t order;
};

// Edits the first document's text in place: a value is replaced in the characters where it
// stands (behind an alias, that is where the anchor stands), a new key goes after the last line
// of its mapping, a removed key or item takes its lines along. Every change is also noted
// against the node it changes, so the document the edits should give can be decoded and
// compared with what they do give. Returns false where the text cannot be edited so.
class Splicer {
public:
  Splicer(const Text& text, size_t unit, Changes& changes)
      : text_(text), unit_(unit), changes_(changes) {}

  std::vector<TextEdit> edits;

  bool update(const Node& node, const std::vector<std::string>& s, size_t at, const Value* value) {
    const bool last = at + 1 == s.size();
    const std::string k = base::trimSpace(s[at]);
    if (node.flow)
      return (last && value && setFlowScalar(node, k, *value)) || replaceFlow(node, s, at, value);
    if (node.type == Node::Type::Map) {
      for (size_t e = 0; e < node.entries.size(); ++e) {
        base::Result<std::string> name = Decoder{}.key(*node.entries[e].first.node);
        if (!name || *name != k)
          continue;
        if (!last)
          return update(*node.entries[e].second.node, s, at + 1, value);
        return value ? setEntry(node, e, *value) : removeEntry(node, e);
      }
      if (!value)
        return false;
      Value added = *value;
      if (!last) {
        base::Result<Value> own = decodeNode(node);
        if (!own)
          return false;
        const Value* merged = inherited(*own, k);
        added = merged ? *merged : Value::object();
        if (!updateValue(added, s, at + 1, *value, false))
          return false;
      }
      return addEntry(node, k, added);
    }
    if (node.type == Node::Type::Seq) {
      const std::optional<int64_t> i = base::parseInt(k);
      if (!i || *i < 0 || static_cast<uint64_t>(*i) >= node.items.size())
        return false;
      const auto index = static_cast<size_t>(*i);
      if (!last)
        return update(*node.items[index].node, s, at + 1, value);
      return value ? setItem(node, index, *value) : removeItem(node, index);
    }
    return false;
  }

  // Deep merge of `patch` into the mapping `node`.
  bool merge(const Node& node, const Value& patch) {
    if (node.flow || node.type != Node::Type::Map)
      return false;
    base::Result<Value> own = decodeNode(node);
    if (!own)
      return false;
    for (const auto& [key, value] : patch.members) {
      const Value* current = own->members.find(key);
      std::optional<size_t> entry;
      for (size_t e = 0; e < node.entries.size() && !entry; ++e) {
        base::Result<std::string> name = Decoder{}.key(*node.entries[e].first.node);
        if (name && *name == key)
          entry = e;
      }
      if (value.isObject() && current && current->isObject() && entry) {
        if (!merge(*node.entries[*entry].second.node, value))
          return false;
        continue;
      }
      Value merged = value;
      if (value.isObject()) {
        // A mapping the node has only through a merge key is merged into as its own copy.
        const Value* base = current ? nullptr : inherited(*own, key);
        merged = base && base->isObject() ? *base : Value::object();
        mergeYAMLObject(merged, value);
      }
      if (!(entry ? setEntry(node, *entry, merged) : addEntry(node, key, merged)))
        return false;
    }
    return true;
  }

private:
  base::Result<Value> decodeNode(const Node& n) {
    Decoder decoder{&changes_};
    return decoder.decode(n, 0);
  }

  void edit(size_t from, size_t to, std::string text) {
    edits.push_back({from, to, std::move(text), edits.size()});
  }

  std::string_view s() const { return text_.str(); }

  // The key's text ends at its ":"; just past it, or nothing when the key is not a one-line
  // scalar followed by one.
  std::optional<size_t> colonEnd(const Ref& key) const {
    if (key.alias)
      return std::nullopt;
    std::optional<std::pair<size_t, size_t>> span = scalarSpan(s(), *key.node);
    if (!span)
      return std::nullopt;
    size_t i = span->second;
    while (i < text_.end() && (s()[i] == ' ' || s()[i] == '\t'))
      ++i;
    if (i >= text_.end() || s()[i] != ':')
      return std::nullopt;
    return i + 1;
  }

  // Where the value after an indicator (a key's ":" or an item's "-") ends: its last character
  // on a line of its own or beside the indicator. `col` is the indicator's column (the key's).
  struct Old {
    size_t contentFrom; // where its content begins (after an anchor or tag)
    size_t to;
    bool oneLine; // a one-line scalar whose characters alone can be replaced
    std::string anchor;
  };
  std::optional<Old> oldValue(size_t indicator, const Ref& v, size_t col, bool sameColumnSeq) {
    const size_t line = text_.lineStart(indicator);
    const size_t lineEnd = text_.lineEnd(indicator);
    if (v.alias) {
      size_t end = v.mark + 1;
      while (end < text_.end() &&
             std::string_view(" \t\r\n,]}").find(s()[end]) == std::string::npos)
        ++end;
      return Old{v.mark, end, false, ""};
    }
    const Node& n = *v.node;
    // An empty value: the parser's mark lies wherever the next token is.
    if (n.type == Node::Type::Null &&
        (n.mark < indicator || n.mark > lineEnd || !scalarSpan(s(), n)))
      return Old{indicator, indicator, false, ""};
    if (n.mark < indicator)
      return std::nullopt;
    std::string anchor;
    if (s()[n.mark] == '&') {
      const size_t e = s().find_first_of(" \t\r\n", n.mark);
      anchor = std::string(s().substr(n.mark, e - n.mark));
    }
    size_t content = skipProperties(s(), n.mark);
    if (content < text_.end() &&
        (s()[content] == '\n' || s()[content] == '\r' || s()[content] == '#')) {
      // Properties alone on the indicator's line: the content begins on a later line.
      size_t next = text_.nextLine(content);
      while (next < text_.end() && text_.blankOrComment(next))
        next = text_.nextLine(next);
      content = next + text_.indent(next);
    }
    if (n.flow) {
      std::optional<size_t> end = flowEnd(s(), content);
      if (!end)
        return std::nullopt;
      return Old{content, *end, false, anchor};
    }
    if (auto span = scalarSpan(s(), n))
      return Old{span->first, span->second, true, anchor};
    const size_t end = text_.beforeBreak(text_.blockEnd(line, col, sameColumnSeq));
    return Old{content, std::max(end, content), false, anchor};
  }

  // The text that replaces a value after its indicator; `childCol` is where a block value's
  // lines begin.
  std::string valueText(const Value& v, const std::string& anchor, size_t childCol,
                        bool item) const {
    const std::string props = anchor.empty() ? "" : " " + anchor;
    if (isBlock(v)) {
      std::string block;
      writeNode(block, v, childCol, false, unit_);
      block.pop_back();
      if (item && anchor.empty())
        return " " + block.substr(childCol);
      return props + "\n" + block;
    }
    if (v.kind == Kind::String)
      if (std::optional<std::string> block = literalBlock(v.text, childCol)) {
        block->pop_back();
        return props + " " + *block;
      }
    return props + " " + scalarText(v);
  }

  bool replaceValue(size_t indicator, const Ref& old, size_t col, size_t childCol, bool item,
                    const Value& v) {
    const bool sameColumnSeq = !item && old.node->type == Node::Type::Seq && !old.alias &&
                               text_.column(skipProperties(s(), old.node->mark)) == col;
    std::optional<Old> o = oldValue(indicator, old, col, sameColumnSeq);
    if (!o)
      return false;
    if (o->oneLine && !isBlock(v) &&
        !(v.kind == Kind::String && v.text.find('\n') != std::string::npos)) {
      edit(o->contentFrom, o->to, scalarText(v));
      return true;
    }
    edit(indicator, o->to, valueText(v, old.alias ? "" : o->anchor, childCol, item));
    return true;
  }

  bool setEntry(const Node& map, size_t e, const Value& v) {
    const auto& [key, val] = map.entries[e];
    std::optional<size_t> colon = colonEnd(key);
    if (!colon)
      return false;
    const size_t col = text_.column(key.mark);
    if (!replaceValue(*colon, val, col, col + unit_, false, v))
      return false;
    noteSet(map, val, {Change::What::Member, keyName(key), 0, v});
    return true;
  }

  // A replaced value keeps its anchor, so every alias of it takes the new value too.
  void noteSet(const Node& parent, const Ref& old, Change change) {
    if (!old.alias && old.node->anchored)
      changes_[old.node].push_back({Change::What::Whole, "", 0, std::move(change.value)});
    else
      changes_[&parent].push_back(std::move(change));
  }

  std::string keyName(const Ref& key) const { return Decoder{}.key(*key.node).value_or(""); }

  // The position just past the mapping's last line, and the column of its keys.
  std::pair<size_t, size_t> mappingEnd(const Node& map) const {
    const size_t first = map.entries.front().first.mark;
    const size_t col = text_.column(first);
    const size_t end = col == 0 ? text_.blockEnd(text_.lineStart(first), 0, false, true)
                                : text_.blockEnd(text_.lineStart(first), col - 1, false);
    return {end, col};
  }

  bool addEntry(const Node& map, const std::string& key, const Value& v) {
    if (map.entries.empty())
      return false;
    for (const auto& [k, val] : map.entries)
      if (k.alias || !scalarSpan(s(), *k.node))
        return false;
    auto [end, col] = mappingEnd(map);
    Value one = Value::object();
    one.members[key] = v;
    std::string entry;
    writeNode(entry, one, col, false, unit_);
    if (end > 0 && s()[end - 1] != '\n')
      entry.insert(0, "\n");
    edit(end, end, std::move(entry));
    changes_[&map].push_back({Change::What::Member, key, 0, v});
    return true;
  }

  bool removeEntry(const Node& map, size_t e) {
    if (map.entries.size() < 2)
      return false; // the mapping would be left empty, which the file cannot write in place
    const auto& [key, val] = map.entries[e];
    if (!colonEnd(key))
      return false;
    const size_t col = text_.column(key.mark);
    const bool own = text_.onlySpacesBefore(key.mark);
    const size_t from = own ? text_.lineStart(key.mark) : key.mark;
    size_t to;
    if (!own && e + 1 < map.entries.size()) {
      to = map.entries[e + 1].first.mark;
    } else {
      const bool sameColumnSeq = !val.alias && val.node->type == Node::Type::Seq &&
                                 text_.column(skipProperties(s(), val.node->mark)) == col;
      to = text_.blockEnd(text_.lineStart(key.mark), col, sameColumnSeq);
      if (!own)
        to = text_.beforeBreak(to);
    }
    edit(from, to, "");
    changes_[&map].push_back({Change::What::Member, keyName(key), 0, std::nullopt});
    return true;
  }

  // The "-" before a block sequence's item, when it begins its line.
  std::optional<size_t> dashOf(const Ref& item) const {
    const Node& n = *item.node;
    if (!item.alias && n.type == Node::Type::Null && !scalarSpan(s(), n))
      return std::nullopt; // an empty item: the parser's mark says nothing
    size_t i = item.mark;
    while (i > 0 && (s()[i - 1] == ' ' || s()[i - 1] == '\t'))
      --i;
    if (i == 0 || s()[i - 1] != '-' || !text_.onlySpacesBefore(i - 1))
      return std::nullopt;
    return i - 1;
  }

  bool setItem(const Node& seq, size_t index, const Value& v) {
    std::optional<size_t> dash = dashOf(seq.items[index]);
    if (!dash)
      return false;
    const size_t col = text_.column(*dash);
    if (!replaceValue(*dash + 1, seq.items[index], col, col + 2, true, v))
      return false;
    noteSet(seq, seq.items[index], {Change::What::Item, "", index, v});
    return true;
  }

  bool removeItem(const Node& seq, size_t index) {
    if (seq.items.size() < 2)
      return false;
    std::optional<size_t> dash = dashOf(seq.items[index]);
    if (!dash)
      return false;
    const size_t from = text_.lineStart(*dash);
    edit(from, text_.blockEnd(from, text_.column(*dash), false), "");
    changes_[&seq].push_back({Change::What::Item, "", index, std::nullopt});
    return true;
  }

  // A one-line scalar in a flow collection set to another scalar: only its characters change.
  bool setFlowScalar(const Node& node, const std::string& k, const Value& v) {
    if (isBlock(v) || (v.kind == Kind::String && v.text.find('\n') != std::string::npos))
      return false;
    const Ref* target = nullptr;
    Change change{Change::What::Member, k, 0, v};
    if (node.type == Node::Type::Map) {
      for (const auto& [key, val] : node.entries)
        if (keyName(key) == k)
          target = &val;
    } else if (node.type == Node::Type::Seq) {
      const std::optional<int64_t> i = base::parseInt(k);
      if (!i || *i < 0 || static_cast<uint64_t>(*i) >= node.items.size())
        return false;
      target = &node.items[static_cast<size_t>(*i)];
      change = {Change::What::Item, "", static_cast<size_t>(*i), v};
    }
    if (!target || target->alias || target->mark < node.mark)
      return false;
    std::optional<std::pair<size_t, size_t>> span = scalarSpan(s(), *target->node);
    if (!span)
      return false;
    edit(span->first, span->second, flowText(v));
    changes_[&node].push_back(std::move(change));
    return true;
  }

  // A collection in flow style is written again whole, in flow style, unless an anchor or alias
  // in it would be lost.
  bool replaceFlow(const Node& node, const std::vector<std::string>& s, size_t at,
                   const Value* value) {
    if (holdsAnchors(node))
      return false;
    base::Result<Value> current = decodeNode(node);
    if (!current || !updateValue(*current, s, at, value ? *value : Value{}, !value))
      return false;
    const size_t from = skipProperties(this->s(), node.mark);
    std::optional<size_t> to = flowEnd(this->s(), from);
    if (!to)
      return false;
    edit(from, *to, flowText(*current));
    changes_[&node].push_back({Change::What::Whole, "", 0, *current});
    return true;
  }

  const Text& text_;
  size_t unit_;
  Changes& changes_;
};

// The indentation one level of the file adds: the first indented line's, else the writer's four.
size_t indentUnit(const Text& text) {
  for (size_t line = 0; line < text.end(); line = text.nextLine(line)) {
    if (text.blankOrComment(line))
      continue;
    const size_t ind = text.indent(line);
    if (ind > 0)
      return std::min<size_t>(ind, 8);
    if (text.nextLine(line) == text.end())
      break;
  }
  return 4;
}

std::string slashPath(std::string_view shown) {
  return base::replaceAll(shown, "\\", "/");
}

// One YAML edit of a file. `change` makes it on the decoded first document (its errors are the
// verb's); `splice` makes it in the text. The text edit is taken when the result reads back as
// the document should (with every alias of a changed anchor following it); otherwise the first
// document is written again whole from the tree, which a document with anchors or aliases
// cannot be without expanding them: that edit is refused. Other documents are kept as they are.
base::Result<std::string> editText(std::string_view before, std::string_view shown,
                                   const std::function<base::Result<void>(Value&)>& change,
                                   const std::function<bool(Splicer&, const Document&)>& splice) {
  std::string_view body = before;
  const bool byteOrderMark = body.starts_with(kByteOrderMark);
  if (byteOrderMark)
    body.remove_prefix(kByteOrderMark.size());
  const auto invalid = [&] { return base::fail("invalid yaml file " + slashPath(shown)); };
  base::Result<std::unique_ptr<Document>> parsed = parseDocument(body);
  if (!parsed)
    return invalid();
  const Document& doc = **parsed;
  base::Result<Value> root = decodeDocument(doc);
  if (!root)
    return invalid();
  TRY(change(*root));

  const size_t end = documentEnd(body, doc.root);
  const Text text(body, end);
  const bool crlf = [&] {
    const size_t nl = body.find('\n');
    return nl != std::string_view::npos && nl > 0 && body[nl - 1] == '\r';
  }();
  std::optional<std::string> first;
  Changes changes;
  Splicer splicer(text, indentUnit(text), changes);
  if (doc.root && splice(splicer, doc)) {
    std::vector<TextEdit> edits = std::move(splicer.edits);
    std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) {
      return a.from != b.from ? a.from > b.from : a.order > b.order;
    });
    std::string out(body.substr(0, end));
    for (const TextEdit& e : edits)
      out.replace(e.from, e.to - e.from, crlf ? base::replaceAll(e.text, "\n", "\r\n") : e.text);
    base::Result<std::unique_ptr<Document>> back = parseDocument(out);
    base::Result<Value> want = decodeDocument(doc, &changes);
    if (back && want) {
      base::Result<Value> got = decodeDocument(**back);
      // Without anchors the text edit must give exactly the tree the change gave.
      if (got && sameTree(*got, *want) && (doc.anchors || sameTree(*want, *root)))
        first = std::move(out);
    }
  }
  if (!first) {
    if (doc.anchors)
      return base::fail("yaml edit of " + slashPath(shown) +
                        " cannot keep its anchors and aliases; nothing changed");
    std::string out = encodeYAML(*root);
    if (crlf)
      out = base::replaceAll(out, "\n", "\r\n");
    // What was written must read back as the tree.
    base::Result<std::unique_ptr<Document>> back = parseDocument(out);
    base::Result<Value> got = back ? decodeDocument(**back) : base::Result<Value>(invalid());
    if (!got || !sameTree(*got, *root))
      return base::fail("yaml edit would leave " + slashPath(shown) +
                        " unreadable; nothing changed");
    first = std::move(out);
  }
  std::string after = byteOrderMark ? std::string(kByteOrderMark) : std::string();
  after += *first;
  after += body.substr(end);
  return after;
}

// Path segments as the verbs take them; a final empty segment ("a.") names the same place as
// the path without it.
std::vector<std::string> splitYAMLPath(std::string_view yamlPath) {
  return base::split(base::trimSpace(yamlPath), ".");
}

} // namespace

base::Result<jsonValue> decodeYAML(std::string_view text) {
  if (text.starts_with(kByteOrderMark))
    text.remove_prefix(kByteOrderMark.size());
  TRY_ASSIGN(std::unique_ptr<Document> doc, parseDocument(text));
  return decodeDocument(*doc);
}

std::string encodeYAML(const jsonValue& root) {
  std::string out;
  if (isBlock(root)) {
    writeNode(out, root, 0, false, 4);
    return out;
  }
  if (root.kind == Kind::String)
    if (std::optional<std::string> block = literalBlock(root.text, 4))
      return *block;
  return scalarText(root) + '\n';
}

base::Result<jsonValue> updateYAMLValue(jsonValue node, std::vector<std::string> segments,
                                        const jsonValue& value, bool remove) {
  if (segments.empty())
    return base::fail("yaml path is required");
  TRY(updateValue(node, segments, 0, value, remove));
  return node;
}

void mergeYAMLObject(jsonValue& target, const jsonValue& patch) {
  for (const auto& [key, value] : patch.members) {
    if (value.isObject() && !target.members.find(key))
      // A mapping the target has only through a merge key is merged into as its own copy.
      if (const Value* merged = inherited(target, key); merged && merged->isObject())
        target.members[key] = *merged;
    Value& entry = target.members[key];
    if (value.isObject()) {
      if (!entry.isObject())
        entry = Value::object();
      mergeYAMLObject(entry, value);
    } else {
      entry = value; // null is stored: a merge never removes a key
    }
  }
}

base::Result<std::string> updateYAML(std::string_view text, std::string_view shown,
                                     std::string_view yamlPath, const jsonValue& value,
                                     bool remove) {
  const std::vector<std::string> segments = splitYAMLPath(yamlPath);
  return editText(
      text, shown, [&](Value& root) { return updateValue(root, segments, 0, value, remove); },
      [&](Splicer& splicer, const Document& doc) {
        std::vector<std::string> path = segments;
        if (path.size() > 1 && base::trimSpace(path.back()).empty())
          path.pop_back();
        if (path.size() == 1 && base::trimSpace(path.front()).empty())
          return false; // the whole document
        return splicer.update(*doc.root->node, path, 0, remove ? nullptr : &value);
      });
}

base::Result<std::string> mergeYAML(std::string_view text, std::string_view shown,
                                    const std::optional<jsonValue>& object) {
  return editText(
      text, shown,
      [&](Value& root) -> base::Result<void> {
        if (!root.isObject())
          return base::fail("yaml root must be an object in " + slashPath(shown));
        if (object)
          mergeYAMLObject(root, *object);
        return {};
      },
      [&](Splicer& splicer, const Document& doc) {
        return splicer.merge(*doc.root->node, object.value_or(Value::object()));
      });
}

} // namespace edit
