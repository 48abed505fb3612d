#pragma once
// Syntax trees of the languages the code edit verbs change: the grammar by file name, a parse
// that owns its tree, the first syntax error, an incremental re-parse after an edit, and small
// helpers over nodes (text, kind, named field, children).
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace edit {

enum class syntaxLanguage {
  python,
  javascript,
  typescript,
  tsx,
  java,
  kotlin,
  csharp,
  rust,
  ruby,
  php,
  swift,
  scala,
  lua,
};

// The processor time one parse of `bytes` may take on its thread (2 s plus 3 s per MB), and
// the error when it takes longer. Processor time, not wall-clock time: a stopped or starved
// process still finishes a sound parse.
uint64_t syntaxParseBudgetMicros(size_t bytes);
inline constexpr std::string_view kSyntaxParseTimeout = "syntax parse took too long";

// Replaces the budget of every parse by `micros` while it lives (tests of a parse that runs out).
class syntaxParseBudgetOverride {
public:
  explicit syntaxParseBudgetOverride(uint64_t micros);
  ~syntaxParseBudgetOverride();
  syntaxParseBudgetOverride(const syntaxParseBudgetOverride&) = delete;
  syntaxParseBudgetOverride& operator=(const syntaxParseBudgetOverride&) = delete;
};

// The grammar that parses the file, by its extension (a Ruby file also by its well-known
// names); none for a language without one.
std::optional<syntaxLanguage> syntaxLanguageForPath(const std::filesystem::path& file);

struct syntaxTreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// A parsed text: the tree and the bytes it was parsed from (nodes point into them).
class syntaxTree {
public:
  // Parses `text`; fails only when the parser cannot run (no grammar, out of memory).
  static base::Result<syntaxTree> parse(syntaxLanguage language, std::string text);

  // `text` changed into `changed`: the bytes [start, oldEnd) of `text` became [start, newEnd) of
  // `changed`. Re-parses reusing this tree's unchanged parts.
  base::Result<syntaxTree> reparse(std::string changed, size_t start, size_t oldEnd,
                                   size_t newEnd) const;

  syntaxLanguage language() const { return language_; }
  const std::string& text() const { return text_; }
  TSNode root() const { return ts_tree_root_node(tree_.get()); }
  bool hasError() const { return ts_node_has_error(root()); }

  // The first error or missing node, in text order, that starts within [from, to).
  std::optional<TSNode> firstError(size_t from = 0, size_t to = SIZE_MAX) const;
  // Every error or missing node, in text order (one inside another's span included).
  std::vector<TSNode> errors() const;

  std::string_view textOf(TSNode n) const;

private:
  syntaxTree(syntaxLanguage language, std::string text, TSTree* tree)
      : language_(language), text_(std::move(text)), tree_(tree) {}
  syntaxLanguage language_;
  std::string text_;
  std::unique_ptr<TSTree, syntaxTreeDeleter> tree_;
};

// Node helpers.
inline std::string_view syntaxKind(TSNode n) {
  return ts_node_type(n);
}
inline size_t syntaxStart(TSNode n) {
  return ts_node_start_byte(n);
}
inline size_t syntaxEnd(TSNode n) {
  return ts_node_end_byte(n);
}
inline size_t syntaxLine(TSNode n) {
  return ts_node_start_point(n).row + 1;
}
std::optional<TSNode> syntaxField(TSNode n, std::string_view field);
std::vector<TSNode> syntaxNamedChildren(TSNode n);
std::vector<TSNode> syntaxChildren(TSNode n);

} // namespace edit
