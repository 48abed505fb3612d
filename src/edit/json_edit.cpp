/*
 * Edits a JSON file through a tree and writes it back in the file's own layout. A SAX builder
 * decodes text into jsonValue trees whose numbers keep their source text and whose objects keep
 * member order. Updates, appends, inserts and merges then walk the tree along dot-separated path
 * segments, creating missing objects on the way, and the writer re-emits the tree with the indent,
 * final newline, CRLF and byte order mark read from the original text. editTree runs decode,
 * change and encode in that order, so a failed change produces no text. jsonMembers keeps
 * insertion-ordered pairs and a hash index only once it holds kIndexFrom or more.
 */
#include "edit/json_edit.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/files.h"
#include "base/gojson.h"
#include "base/hash.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace edit {

namespace {
// Below this many members a search is cheaper than keeping an index.
constexpr size_t kIndexFrom = 16;
} // namespace

jsonMembers::jsonMembers() = default;
jsonMembers::jsonMembers(const jsonMembers&) = default;
jsonMembers::jsonMembers(jsonMembers&&) noexcept = default;
jsonMembers& jsonMembers::operator=(const jsonMembers&) = default;
jsonMembers& jsonMembers::operator=(jsonMembers&&) noexcept = default;
jsonMembers::~jsonMembers() = default;

// Returns the entry's position, or size() when the key is absent. The lookup is linear below
// kIndexFrom members and goes through index_ otherwise; operator[] never adds a duplicate key, so
// each key has one position.
size_t jsonMembers::position(std::string_view key) const {
  if (entries_.size() < kIndexFrom) {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key)
        return i;
    return entries_.size();
  }
  auto it = index_.find(std::string(key));
  return it == index_.end() ? entries_.size() : it->second;
}

const jsonValue* jsonMembers::find(std::string_view key) const {
  const size_t at = position(key);
  return at < entries_.size() ? &entries_[at].second : nullptr;
}

jsonValue* jsonMembers::find(std::string_view key) {
  return const_cast<jsonValue*>(std::as_const(*this).find(key));
}

// Adds a missing key at the end with a null value. At exactly kIndexFrom entries the whole index
// is built, and past that only the new key is added, so index_ is empty below the threshold and
// complete at or above it.
jsonValue& jsonMembers::operator[](std::string_view key) {
  if (jsonValue* found = find(key))
    return *found;
  entries_.emplace_back(std::string(key), jsonValue{});
  if (entries_.size() == kIndexFrom)
    reindex();
  else if (entries_.size() > kIndexFrom)
    index_.emplace(entries_.back().first, entries_.size() - 1);
  return entries_.back().second;
}

// Throws std::out_of_range for a missing key instead of adding one.
const jsonValue& jsonMembers::at(std::string_view key) const {
  const jsonValue* found = find(key);
  if (!found)
    throw std::out_of_range("no member " + std::string(key));
  return *found;
}

// Erasing shifts every later position, so the index is rebuilt from scratch and dropped below
// kIndexFrom. Each erase therefore costs time linear in the member count.
bool jsonMembers::erase(std::string_view key) {
  const size_t at = position(key);
  if (at == entries_.size())
    return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  reindex();
  return true;
}

// Below the threshold the index stays empty, and position searches linearly.
void jsonMembers::reindex() {
  index_.clear();
  if (entries_.size() < kIndexFrom)
    return;
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i)
    index_.emplace(entries_[i].first, i);
}

namespace {

using Value = jsonValue;
using Kind = jsonValue::Kind;

// Deeper documents are refused: the writer and the tree's destructor recurse.
constexpr size_t kMaxJSONDepth = 1000;

// Builds the tree from the parser's events. Numbers keep their text; `fresh` marks them as
// brought in, in which case non-integer literals are written in Go's short form.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
  explicit TreeBuilder(bool fresh) : fresh_(fresh) {}

  // Set by put when a value completes with no container open: the document's top-level value. It
  // stays empty when the parse stops early.
  std::optional<Value> root;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  // Integers are written from the parsed value as decimal text.
  bool number_integer(number_integer_t n) override { return number(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(std::to_string(n)); }
  bool number_float(number_float_t d, const string_t& s) override {
    // Out of the double range: refused, like a decoder into float64 does.
    if (!std::isfinite(d))
      return false;
    // Example: from a file, `1.50` keeps its text. When fresh, it is not an integer literal, so it
    // is re-encoded through base::gojson::marshal. A literal with no `.`, `e` or `E` that arrives
    // here keeps its text either way.
    const bool integerLiteral = s.find_first_of(".eE") == std::string::npos;
    if (!fresh_ || integerLiteral)
      return number(s);
    return number(base::gojson::marshal(nlohmann::ordered_json(d)));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  // Binary values cannot come from JSON text, and any such value aborts the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  // The key waits in the slot of the innermost open object until put places its value.
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  // Returning false stops sax_parse, which then reports failure to decodeTree.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

private:
  bool number(std::string text) {
    Value v;
    v.kind = Kind::Number;
    v.fresh = fresh_;
    v.text = std::move(text);
    return put(std::move(v));
  }
  // A container at depth kMaxJSONDepth is refused, which aborts the parse. Each open container
  // gets a parallel key slot.
  bool open(Kind kind) {
    if (stack_.size() >= kMaxJSONDepth)
      return false;
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  // The finished container becomes a value of its parent, or the root when none is open.
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(v));
  }
  // A scalar with no open container is the whole document.
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.isArray())
      top.items.push_back(std::move(v));
    else
      top.members[keys_.back()] = std::move(v); // a repeated key: the later value wins
    return true;
  }

  bool fresh_;
  // stack_ and keys_ are parallel, with one entry for each open container, innermost last.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

// Any exception from the parser also counts as invalid. nullopt means the text held no complete
// JSON value.
std::optional<Value> decodeTree(std::string_view text, bool fresh) {
  // Invalid UTF-8 is read as U+FFFD, as a Go decoder does.
  const std::string input = base::toValidUTF8(text);
  TreeBuilder builder(fresh);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(input, &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !builder.root)
    return std::nullopt;
  return std::move(builder.root);
}

std::string slashPath(std::string_view shown) {
  return base::replaceAll(shown, "\\", "/");
}

// Whether the text holds a // or /* comment outside its strings.
bool holdsComments(std::string_view text) {
  return !base::eachOutsideJsonStrings(text, [&](size_t i) {
    return !(text[i] == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*'));
  });
}

// Comments are looked for only after the parse fails, so a valid file is never refused because of
// them.
base::Result<Value> decodeFile(std::string_view content, std::string_view shown) {
  std::optional<Value> root = decodeTree(content, false);
  // Comments would be lost by the rewrite, and the trailing commas that usually come with them
  // are no JSON either: such a file is left to a text edit.
  if (!root && holdsComments(content))
    return base::fail(slashPath(shown) +
                      " holds comments (JSON with comments is not edited; use a text edit)");
  // A file holding only null has no root object either.
  if (!root || !root->isObject())
    return base::fail("invalid json file " + slashPath(shown));
  return std::move(*root);
}

// Example: the segments a, b, c joined from 1 give "b.c".
std::string joinFrom(const std::vector<std::string>& segments, size_t from) {
  std::string out;
  for (size_t i = from; i < segments.size(); ++i) {
    if (i > from)
      out += '.';
    out += segments[i];
  }
  return out;
}

// The element index a segment names in an array of `size`, when it is a valid one.
std::optional<size_t> arrayIndex(std::string_view segment, size_t size) {
  // A non-numeric, negative or past-the-end segment gives nullopt; for example "3" in an array of
  // 3 items is refused.
  const std::optional<int64_t> i = base::parseInt(segment);
  if (!i || *i < 0 || static_cast<uint64_t>(*i) >= size)
    return std::nullopt;
  return static_cast<size_t>(*i);
}

// The member of an object that the segments from `at` name: keys may hold dots, so the longest
// run of segments that, joined with ".", is an existing key is taken first, else one segment.
// Sets `count` to the number of segments taken. An empty key that is not there is refused: it
// comes from a doubled or stray dot, and creating "" would leave a file its readers refuse.
base::Result<std::string> memberKey(const Value& object, const std::vector<std::string>& s,
                                    size_t at, size_t& count) {
  // Tries the longest run first, down to two segments. Example: for the path a.b.c in an object
  // holding the key "a.b", n=3 misses, n=2 finds "a.b" and sets count to 2, which leaves c for the
  // next level.
  for (size_t n = s.size() - at; n > 1; --n) {
    std::string joined = s[at];
    for (size_t i = at + 1; i < at + n; ++i)
      joined += '.' + s[i];
    if (object.members.find(joined)) {
      count = n;
      return joined;
    }
  }
  count = 1;
  if (s[at].empty() && !object.members.find(""))
    return base::fail("empty key in json path " + base::join(s, "."));
  return s[at];
}

// An object resolves its key through memberKey, while an array takes one numeric segment. On the
// last segment the value is set or removed; otherwise the walk descends, creating missing objects
// only when setting.
base::Result<void> update(Value& node, const std::vector<std::string>& s, size_t at,
                          const Value& value, bool remove) {
  if (node.isObject()) {
    size_t count = 1;
    TRY_ASSIGN(const std::string seg, memberKey(node, s, at, count));
    const bool last = at + count == s.size();
    if (last) {
      if (!remove) {
        // Setting overwrites any existing value, whatever its kind.
        node.members[seg] = value;
        return {};
      }
      if (!node.members.erase(seg))
        return base::fail("json path " + seg + " not found");
      return {};
    }
    Value* member = node.members.find(seg);
    if (!member) {
      if (remove)
        return base::fail("json path " + joinFrom(s, at) + " not found");
      // Missing intermediate members are created as empty objects, so a.b.c set on {} builds
      // {"a":{"b":{"c":value}}}.
      member = &(node.members[seg] = Value::object());
    }
    return update(*member, s, at + count, value, remove);
  }
  const bool last = at + 1 == s.size();
  const std::string& seg = s[at];
  if (node.isArray()) {
    // Array items are never created: setting index 3 in a three-item array fails here.
    const std::optional<size_t> i = arrayIndex(seg, node.items.size());
    if (!i)
      return base::fail("json array index " + base::goQuote(seg) + " is invalid");
    if (!last)
      return update(node.items[*i], s, at + 1, value, remove);
    if (remove)
      node.items.erase(node.items.begin() + static_cast<std::ptrdiff_t>(*i));
    else
      node.items[*i] = value;
    return {};
  }
  // A scalar in the middle of the path cannot be walked through.
  return base::fail("json path " + joinFrom(s, at) + " traverses non-container value");
}

// Walks the objects down to the parent of the last segment, creating missing ones; the array
// at the last segment is then handed to `edit` (null when the member is missing).
template <class Edit>
base::Result<void> editArrayAt(Value& node, const std::vector<std::string>& s, size_t at,
                               Edit&& edit) {
  // Unlike update, this never walks through arrays: every segment before the last must name an
  // object.
  if (!node.isObject())
    return base::fail("json path " + joinFrom(s, at) + " traverses non-object value");
  size_t count = 1;
  TRY_ASSIGN(const std::string seg, memberKey(node, s, at, count));
  Value* member = node.members.find(seg);
  if (at + count < s.size()) {
    if (!member)
      member = &(node.members[seg] = Value::object());
    return editArrayAt(*member, s, at + count, edit);
  }
  // A missing member is created from edit(nullptr). An existing member that is not an array is
  // refused.
  if (!member) {
    TRY_ASSIGN(Value created, edit(nullptr));
    node.members[seg] = std::move(created);
    return {};
  }
  if (!member->isArray())
    return base::fail("json path " + seg + " is not an array");
  // The array returned by edit replaces the member whole.
  TRY_ASSIGN(Value edited, edit(member));
  *member = std::move(edited);
  return {};
}

Value singleArray(const Value& value) {
  Value arr;
  arr.kind = Kind::Array;
  arr.items.push_back(value);
  return arr;
}

base::Result<void> append(Value& root, const std::vector<std::string>& s, const Value& value) {
  return editArrayAt(root, s, 0, [&](Value* arr) -> base::Result<Value> {
    if (!arr)
      return singleArray(value);
    Value out = std::move(*arr);
    out.items.push_back(value);
    return out;
  });
}

// index may equal the size, which appends. Into a missing array only index 0 is accepted, and it
// creates a one-item array.
base::Result<void> insert(Value& root, const std::vector<std::string>& s, int64_t index,
                          const Value& value) {
  const auto outOfRange = [&] {
    return base::fail("json array index " + std::to_string(index) + " is out of range");
  };
  return editArrayAt(root, s, 0, [&](Value* arr) -> base::Result<Value> {
    if (!arr) {
      if (index != 0)
        return outOfRange();
      return singleArray(value);
    }
    if (index < 0 || static_cast<uint64_t>(index) > arr->items.size())
      return outOfRange();
    Value out = std::move(*arr);
    out.items.insert(out.items.begin() + index, value);
    return out;
  });
}

// Escaped as JSON.stringify escapes: the quotation mark, the backslash and control characters,
// nothing else, so a file written by Node or npm reads back byte for byte.
void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        out += "\\u00";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
      } else {
        out += c;
      }
    }
  }
  out += '"';
}

// indent grows by unit when entering a non-empty container and shrinks when leaving it, so it
// always holds the current depth's prefix. Empty containers print as [] or {}. With an empty unit,
// every item still goes on its own line, without indentation.
void writeValue(std::string& out, const Value& v, const std::string& unit, std::string& indent) {
  switch (v.kind) {
  case Kind::Null:
    out += "null";
    return;
  case Kind::Bool:
    out += v.boolean ? "true" : "false";
    return;
  // Numbers are written as their stored text, so 1.0 read from a file stays 1.0.
  case Kind::Number:
    out += v.text;
    return;
  case Kind::String:
    writeString(out, v.text);
    return;
  case Kind::Array:
  case Kind::Object:
    break;
  }
  const bool isArray = v.isArray();
  if (isArray ? v.items.empty() : v.members.empty()) {
    out += isArray ? "[]" : "{}";
    return;
  }
  indent += unit;
  out += isArray ? '[' : '{';
  bool first = true;
  const auto next = [&] {
    out += first ? "\n" : ",\n";
    first = false;
    out += indent;
  };
  if (isArray) {
    for (const Value& item : v.items) {
      next();
      writeValue(out, item, unit, indent);
    }
  } else {
    for (const auto& [key, member] : v.members) {
      next();
      writeString(out, key);
      out += ": ";
      writeValue(out, member, unit, indent);
    }
  }
  indent.resize(indent.size() - unit.size());
  out += '\n';
  out += indent;
  out += isArray ? ']' : '}';
}

// The original text is used twice: decodeFile parses it, and jsonLayoutOf takes the layout from it
// for the rewrite.
base::Result<std::string> editText(std::string_view text, std::string_view shown,
                                   const std::function<base::Result<void>(Value&)>& change) {
  return editTree(
      text, shown, decodeFile,
      [](const Value& root, std::string_view before) {
        return marshalJSON(root, jsonLayoutOf(before));
      },
      change);
}

// A path like "a..b" gives an empty middle segment, which memberKey refuses unless the key ""
// exists.
std::vector<std::string> splitPath(std::string_view jsonPath) {
  return base::split(jsonPath, ".");
}

} // namespace

// fresh marks the numbers as brought in. Any top-level kind is accepted here, while decodeFile
// requires an object.
base::Result<jsonValue> decodeJSONValue(std::string_view text) {
  std::optional<Value> value = decodeTree(text, true);
  if (!value)
    return base::fail("invalid json value");
  return std::move(*value);
}

// The edit works on this function's own node, which is returned only when every step succeeds.
base::Result<jsonValue> updateJSONValue(jsonValue node, std::vector<std::string> segments,
                                        const jsonValue& value, bool remove) {
  if (segments.empty())
    return base::fail("json path is required");
  TRY(update(node, segments, 0, value, remove));
  return node;
}

base::Result<jsonValue> appendJSONValue(jsonValue node, std::vector<std::string> segments,
                                        const jsonValue& value) {
  if (segments.empty())
    return base::fail("json path is required");
  TRY(append(node, segments, value));
  return node;
}

base::Result<jsonValue> insertJSONValue(jsonValue node, std::vector<std::string> segments,
                                        int64_t index, const jsonValue& value) {
  if (segments.empty())
    return base::fail("json path is required");
  TRY(insert(node, segments, index, value));
  return node;
}

// Objects present on both sides merge key by key, recursively; any other patch value, arrays
// included, replaces the target's. Example: target {"a":{"x":1}} with patch {"a":{"y":2}} gives
// {"a":{"x":1,"y":2}}, while a patch {"a":[1]} replaces a.
void mergeJSONObject(jsonValue& target, const jsonValue& patch) {
  for (const auto& [key, value] : patch.members) {
    Value* member = target.members.find(key);
    if (value.isObject() && member && member->isObject())
      mergeJSONObject(*member, value);
    else
      target.members[key] = value; // null is stored: a merge never removes a key
  }
}

// The indent unit is the leading blanks of the first line that has text after them. Blank lines
// and lines without leading blanks are passed over, so a one-line file leaves the indent at the
// layout's default. Example: "{\n  \"a\": 1\n}" gives two spaces.
jsonLayout jsonLayoutOf(std::string_view content) {
  jsonLayout layout;
  layout.finalNewline = !content.empty() && content.back() == '\n';
  layout.byteOrderMark = content.starts_with("\xEF\xBB\xBF");
  const size_t firstEnd = content.find('\n');
  // CRLF is judged from the first line alone.
  layout.crlf = firstEnd != std::string_view::npos && firstEnd > 0 && content[firstEnd - 1] == '\r';
  for (size_t at = content.find('\n'); at != std::string_view::npos;
       at = content.find('\n', at + 1)) {
    const size_t from = at + 1;
    const size_t text = content.find_first_not_of(" \t", from);
    if (text == std::string_view::npos)
      break;
    if (text > from && content[text] != '\n' && content[text] != '\r') {
      layout.indent = std::string(content.substr(from, text - from));
      break;
    }
  }
  return layout;
}

base::Result<std::string> marshalJSON(const jsonValue& root, const jsonLayout& layout) {
  std::string out;
  std::string indent;
  // The running indent starts empty, so the root's members sit one unit deep.
  writeValue(out, root, layout.indent, indent);
  if (layout.finalNewline)
    out += '\n';
  if (layout.crlf) // strings hold their line feeds escaped: every one here ends a line
    out = base::replaceAll(out, "\n", "\r\n");
  if (layout.byteOrderMark)
    out.insert(0, "\xEF\xBB\xBF");
  return out;
}

// Every call parses, changes and rewrites the whole file text.
base::Result<std::string> updateJSON(std::string_view text, std::string_view shown,
                                     std::string_view jsonPath, const jsonValue& value,
                                     bool remove) {
  const std::vector<std::string> segments = splitPath(jsonPath);
  return editText(text, shown,
                  [&](Value& root) { return update(root, segments, 0, value, remove); });
}

base::Result<std::string> appendJSONArray(std::string_view text, std::string_view shown,
                                          std::string_view jsonPath, const jsonValue& value) {
  const std::vector<std::string> segments = splitPath(base::trimSpace(jsonPath));
  return editText(text, shown, [&](Value& root) { return append(root, segments, value); });
}

base::Result<std::string> insertJSONArray(std::string_view text, std::string_view shown,
                                          std::string_view jsonPath, int64_t index,
                                          const jsonValue& value) {
  const std::vector<std::string> segments = splitPath(base::trimSpace(jsonPath));
  return editText(text, shown, [&](Value& root) { return insert(root, segments, index, value); });
}

// Without an object the tree is unchanged, and the file is only rewritten in its own layout.
base::Result<std::string> mergeJSON(std::string_view text, std::string_view shown,
                                    const std::optional<jsonValue>& object) {
  return editText(text, shown, [&](Value& root) -> base::Result<void> {
    if (object)
      mergeJSONObject(root, *object);
    return {};
  });
}

base::Result<std::string>
editTree(std::string_view text, std::string_view shown,
         const std::function<base::Result<jsonValue>(std::string_view, std::string_view)>& decode,
         const std::function<base::Result<std::string>(const jsonValue&, std::string_view)>& encode,
         const std::function<base::Result<void>(jsonValue&)>& change) {
  // The first failure of decode or change is returned, and nothing is encoded after it.
  TRY_ASSIGN(Value root, decode(text, shown));
  TRY(change(root));
  return encode(root, text);
}

} // namespace edit
