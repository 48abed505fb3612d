#pragma once
// Structured edits of JSON files (set, delete, append, insert, deep merge). A file is decoded into
// a tree that keeps every number's source text and every object's key order, and is written back in
// the file's own indentation, so an edit of one key never rewrites another.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace edit {

struct jsonValue;

// An object's members in the order they were read (new keys at the end), with an index for
// lookup once the object is large enough that searching it would make big files quadratic.
class jsonMembers {
public:
  using Entry = std::pair<std::string, jsonValue>;

  jsonMembers();
  jsonMembers(const jsonMembers& other);
  jsonMembers(jsonMembers&&) noexcept;
  jsonMembers& operator=(const jsonMembers& other);
  jsonMembers& operator=(jsonMembers&&) noexcept;
  ~jsonMembers();

  jsonValue* find(std::string_view key);
  const jsonValue* find(std::string_view key) const;
  // The member `key`, added at the end (as null) when missing.
  jsonValue& operator[](std::string_view key);
  const jsonValue& at(std::string_view key) const; // the key must exist
  bool erase(std::string_view key);

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

private:
  size_t position(std::string_view key) const; // size() when missing
  void reindex();
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_; // key → position, kept once there are many
};

// A decoded JSON value. Numbers keep their text: the source text for numbers read from a file,
// the written form for numbers a verb brings in (`fresh`).
struct jsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  bool fresh = false; // a number brought in by the verb, not read from the file
  std::string text;   // string value, or the number's text
  std::vector<jsonValue> items;
  jsonMembers members; // in the order read

  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  static jsonValue object() {
    jsonValue v;
    v.kind = Kind::Object;
    return v;
  }
};

// Decodes exactly one JSON value; numbers are marked fresh and written in their short form
// (integer literals keep all their digits).
base::Result<jsonValue> decodeJSONValue(std::string_view text);

// Each edit takes the file's text and answers the new text; `shown` is the path as the command
// gave it, used in messages. Writing is the caller's.
base::Result<std::string> updateJSON(std::string_view text, std::string_view shown,
                                     std::string_view jsonPath, const jsonValue& value,
                                     bool remove);
base::Result<std::string> appendJSONArray(std::string_view text, std::string_view shown,
                                          std::string_view jsonPath, const jsonValue& value);
base::Result<std::string> insertJSONArray(std::string_view text, std::string_view shown,
                                          std::string_view jsonPath, int64_t index,
                                          const jsonValue& value);
base::Result<std::string> mergeJSON(std::string_view text, std::string_view shown,
                                    const std::optional<jsonValue>& object);

// Tree operations.
base::Result<jsonValue> updateJSONValue(jsonValue node, std::vector<std::string> segments,
                                        const jsonValue& value, bool remove);
base::Result<jsonValue> appendJSONValue(jsonValue node, std::vector<std::string> segments,
                                        const jsonValue& value);
base::Result<jsonValue> insertJSONValue(jsonValue node, std::vector<std::string> segments,
                                        int64_t index, const jsonValue& value);
void mergeJSONObject(jsonValue& target, const jsonValue& patch);
// The layout a JSON file is written in: one member or element per line, indented by `indent`
// per level, with or without a final line feed.
struct jsonLayout {
  std::string indent = "  ";
  bool finalNewline = true;
  bool crlf = false; // lines end with CR LF
  bool byteOrderMark = false;
};
// The layout of a file's text: the leading white space of its first indented line, its final
// line feed, its line ends and its byte-order mark.
jsonLayout jsonLayoutOf(std::string_view content);
// Keys in their order, < > & as they are, strings escaped as JSON.stringify escapes them.
base::Result<std::string> marshalJSON(const jsonValue& root, const jsonLayout& layout = {});

// What a tree edit does to a text: decode it, change the tree, encode it (the encoder sees the
// text as read, for its layout).
base::Result<std::string> editTree(
    std::string_view text, std::string_view shown,
    const std::function<base::Result<jsonValue>(std::string_view content, std::string_view shown)>&
        decode,
    const std::function<base::Result<std::string>(const jsonValue&, std::string_view before)>&
        encode,
    const std::function<base::Result<void>(jsonValue&)>& change);

} // namespace edit
