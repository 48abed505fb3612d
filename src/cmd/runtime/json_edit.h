#pragma once
// Structured edits of JSON files (set, delete, append, insert, deep merge) and the argument
// parsers that the JSON, YAML, TOML and XML verbs share. A file is decoded into a tree that
// keeps every number's source text and every object's key order, and is written back in the
// file's own indentation, so an edit of one key never rewrites another.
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

namespace cmd {

struct runtimeJSONValue;

// An object's members in the order they were read (new keys at the end), with an index for
// lookup once the object is large enough that searching it would make big files quadratic.
class runtimeJSONMembers {
public:
  using Entry = std::pair<std::string, runtimeJSONValue>;

  runtimeJSONMembers();
  runtimeJSONMembers(const runtimeJSONMembers& other);
  runtimeJSONMembers(runtimeJSONMembers&&) noexcept;
  runtimeJSONMembers& operator=(const runtimeJSONMembers& other);
  runtimeJSONMembers& operator=(runtimeJSONMembers&&) noexcept;
  ~runtimeJSONMembers();

  runtimeJSONValue* find(std::string_view key);
  const runtimeJSONValue* find(std::string_view key) const;
  // The member `key`, added at the end (as null) when missing.
  runtimeJSONValue& operator[](std::string_view key);
  const runtimeJSONValue& at(std::string_view key) const; // the key must exist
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
struct runtimeJSONValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  bool fresh = false; // a number brought in by the verb, not read from the file
  std::string text;   // string value, or the number's text
  std::vector<runtimeJSONValue> items;
  runtimeJSONMembers members; // in the order read

  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  static runtimeJSONValue object() {
    runtimeJSONValue v;
    v.kind = Kind::Object;
    return v;
  }
};

// Decodes exactly one JSON value; numbers are marked fresh and written in their short form
// (integer literals keep all their digits).
base::Result<runtimeJSONValue> decodeRuntimeJSONValue(std::string_view text);

struct parsedJSONSetCommand {
  std::string path; // normalised by the path rule
  std::string jsonPath;
  runtimeJSONValue value;
};
struct parsedJSONDeleteCommand {
  std::string path;
  std::string jsonPath;
};
struct parsedJSONMergeCommand {
  std::string path;
  std::optional<runtimeJSONValue> object; // absent for the literal null
};
struct parsedJSONInsertCommand {
  std::string path;
  std::string jsonPath;
  int64_t index = 0;
  runtimeJSONValue value;
};

base::Result<parsedJSONSetCommand> parseJSONSetCommand(std::string_view args);
base::Result<parsedJSONDeleteCommand> parseJSONDeleteCommand(std::string_view args);
base::Result<parsedJSONMergeCommand> parseJSONMergeCommand(std::string_view args);
base::Result<parsedJSONInsertCommand> parseJSONInsertCommand(std::string_view args);

// The file's content before and after an edit.
struct runtimeFileEdit {
  std::string before;
  std::string after;
};

// `file` is where the file is (resolved beneath the root); `shown` is the path as the command
// gave it, used in messages.
base::Result<runtimeFileEdit> updateRuntimeJSON(const std::filesystem::path& file,
                                                std::string_view shown, std::string_view jsonPath,
                                                const runtimeJSONValue& value, bool remove);
base::Result<runtimeFileEdit> appendRuntimeJSONArray(const std::filesystem::path& file,
                                                     std::string_view shown,
                                                     std::string_view jsonPath,
                                                     const runtimeJSONValue& value);
base::Result<runtimeFileEdit> insertRuntimeJSONArray(const std::filesystem::path& file,
                                                     std::string_view shown,
                                                     std::string_view jsonPath, int64_t index,
                                                     const runtimeJSONValue& value);
base::Result<runtimeFileEdit> mergeRuntimeJSON(const std::filesystem::path& file,
                                               std::string_view shown,
                                               const std::optional<runtimeJSONValue>& object);

// Tree operations.
base::Result<runtimeJSONValue> updateRuntimeJSONValue(runtimeJSONValue node,
                                                      std::vector<std::string> segments,
                                                      const runtimeJSONValue& value, bool remove);
base::Result<runtimeJSONValue> appendRuntimeJSONValue(runtimeJSONValue node,
                                                      std::vector<std::string> segments,
                                                      const runtimeJSONValue& value);
base::Result<runtimeJSONValue> insertRuntimeJSONValue(runtimeJSONValue node,
                                                      std::vector<std::string> segments,
                                                      int64_t index, const runtimeJSONValue& value);
void mergeJSONObject(runtimeJSONValue& target, const runtimeJSONValue& patch);
// The layout a JSON file is written in: one member or element per line, indented by `indent`
// per level, with or without a final line feed.
struct runtimeJSONLayout {
  std::string indent = "  ";
  bool finalNewline = true;
  bool crlf = false; // lines end with CR LF
  bool byteOrderMark = false;
};
// The layout of a file's text: the leading white space of its first indented line, its final
// line feed, its line ends and its byte-order mark.
runtimeJSONLayout runtimeJSONLayoutOf(std::string_view content);
// Keys in their order, < > & as they are, strings escaped as JSON.stringify escapes them.
base::Result<std::string> marshalRuntimeJSON(const runtimeJSONValue& root,
                                             const runtimeJSONLayout& layout = {});

// The JSON verbs as the dispatcher runs them: `verb` is json_set_b64, json_delete,
// json_append_b64, json_insert_b64 or json_merge_b64, `rest` the text after it; paths resolve
// beneath `root` (a real path). The answer is the verb's message with its write summary.
base::Result<std::string> executeRuntimeJSONVerb(std::string_view verb, std::string_view rest,
                                                 const std::filesystem::path& root);

// What the JSON and YAML verbs share: read the file, decode it, change the tree, encode it (the
// encoder sees the content as read) and write it back whole.
base::Result<runtimeFileEdit> editRuntimeTreeFile(
    const std::filesystem::path& file, std::string_view shown,
    const std::function<base::Result<runtimeJSONValue>(std::string_view content,
                                                       std::string_view shown)>& decode,
    const std::function<base::Result<std::string>(const runtimeJSONValue&,
                                                  std::string_view before)>& encode,
    const std::function<base::Result<void>(runtimeJSONValue&)>& change);

// One JSON or YAML verb once its arguments are parsed.
struct runtimeTreeVerb {
  std::string path;    // the file as the command named it
  std::string message; // the summary's text before the path
  // JSON verbs: the path the summary previews ("" for the whole file); YAML verbs: none.
  std::optional<std::string> jsonPreviewPath;
  std::function<base::Result<runtimeFileEdit>(const std::filesystem::path& file,
                                              std::string_view shown)>
      edit;
};
// Resolves the verb's file beneath `root`, edits it and summarises the write.
base::Result<std::string> runRuntimeTreeVerb(const std::filesystem::path& root,
                                             const runtimeTreeVerb& verb);

// Shared by the other structured edits: the file's text, with a read error naming `shown`.
base::Result<std::string> readRuntimeEditFile(const std::filesystem::path& file,
                                              std::string_view shown);

} // namespace cmd
