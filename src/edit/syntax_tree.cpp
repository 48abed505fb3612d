#include "edit/syntax_tree.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_lua(void);
}

namespace edit {

namespace fs = std::filesystem;

namespace {

const TSLanguage* grammarOf(syntaxLanguage l) {
  switch (l) {
  case syntaxLanguage::python:
    return tree_sitter_python();
  case syntaxLanguage::javascript:
    return tree_sitter_javascript();
  case syntaxLanguage::typescript:
    return tree_sitter_typescript();
  case syntaxLanguage::tsx:
    return tree_sitter_tsx();
  case syntaxLanguage::java:
    return tree_sitter_java();
  case syntaxLanguage::kotlin:
    return tree_sitter_kotlin();
  case syntaxLanguage::csharp:
    return tree_sitter_c_sharp();
  case syntaxLanguage::rust:
    return tree_sitter_rust();
  case syntaxLanguage::ruby:
    return tree_sitter_ruby();
  case syntaxLanguage::php:
    return tree_sitter_php();
  case syntaxLanguage::swift:
    return tree_sitter_swift();
  case syntaxLanguage::scala:
    return tree_sitter_scala();
  case syntaxLanguage::lua:
    return tree_sitter_lua();
  }
  return nullptr;
}

std::atomic<uint64_t> gBudgetOverride{0};

uint64_t cpuMicros(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0)
    return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Cancels the parse on the thread that made it once that thread has used `budget` microseconds
// of processor time: a watcher samples the thread's CPU clock until the parse ends.
class cpuBudgetWatch {
public:
  cpuBudgetWatch(TSParser* parser, uint64_t budget) : parser_(parser) {
    ts_parser_set_cancellation_flag(parser_, &flag_);
    if (pthread_getcpuclockid(pthread_self(), &clock_) != 0)
      return; // no such clock: the parse runs unwatched
    const uint64_t start = cpuMicros(clock_);
    watcher_ = std::thread([this, start, budget] {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (cpuMicros(clock_) - start >= budget) {
          std::atomic_ref<size_t>(flag_).store(1);
          return;
        }
        if (done_.wait_for(lock, std::chrono::milliseconds(5), [this] { return finished_; }))
          return;
      }
    });
  }
  ~cpuBudgetWatch() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    if (watcher_.joinable())
      watcher_.join();
    ts_parser_set_cancellation_flag(parser_, nullptr);
  }
  cpuBudgetWatch(const cpuBudgetWatch&) = delete;
  cpuBudgetWatch& operator=(const cpuBudgetWatch&) = delete;

private:
  TSParser* parser_;
  alignas(std::atomic_ref<size_t>::required_alignment) size_t flag_ = 0;
  clockid_t clock_{};
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watcher_;
};

struct parserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
using parserPtr = std::unique_ptr<TSParser, parserDeleter>;

// The parser runtime keeps a node's child count in 16 bits: a parse that ends with 65,535 or
// more entries on its stack (a file cut off deep inside brackets, `[[[[…`, or inside a chain
// such as `x=x=x=…`) wraps it, and the tree then frees memory it does not own (in a Rust file
// already while parsing). Brackets cost the stack up to eight entries per level, so text that
// nests them deeper than this is refused before the parser sees it.
constexpr size_t kMaxBracketNesting = 4096;

size_t bracketNesting(std::string_view text) {
  size_t depth = 0, most = 0;
  for (char c : text) {
    if (c == '(' || c == '[' || c == '{')
      most = std::max(most, ++depth);
    else if ((c == ')' || c == ']' || c == '}') && depth > 0)
      --depth;
  }
  return most;
}

// A wrapped count shows as a root that covers less than the text. Such a tree is never freed
// (freeing it corrupts the heap): it is kept, reachable, for the life of the process.
bool coversText(TSTree* tree, std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return true;
  const size_t last = text.find_last_not_of(" \t\r\n") + 1;
  TSNode root = ts_tree_root_node(tree);
  return ts_node_start_byte(root) <= first && ts_node_end_byte(root) >= last;
}

void keepUnfreed(TSTree* tree) {
  static std::mutex mu;
  static std::vector<TSTree*>* kept = new std::vector<TSTree*>;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(tree);
}

constexpr std::string_view kTooDeep = "file nests too deeply to parse";

base::Result<TSTree*> runParser(syntaxLanguage language, const std::string& text,
                                const TSTree* old) {
  if (bracketNesting(text) > kMaxBracketNesting)
    return base::fail(std::string(kTooDeep));
  parserPtr parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), grammarOf(language)))
    return base::fail("syntax parser unavailable");
  // A leading byte-order mark is no token of any grammar, and a NUL byte ends the text for some
  // grammars' scanners (one in a Python string would hide every declaration after it): the parser
  // sees blanks in their place, so that offsets stay those of the text.
  std::string blanked;
  std::string_view input = text;
  const bool bom = base::hasPrefix(text, "\xEF\xBB\xBF");
  if (bom || text.find('\0') != std::string::npos) {
    blanked = text;
    if (bom)
      blanked.replace(0, 3, "   ");
    std::replace(blanked.begin(), blanked.end(), '\0', ' ');
    input = blanked;
  }
  // Error recovery on a badly broken file can take the parser minutes; a real source file of
  // any size parses in a small fraction of its budget.
  TSTree* tree = nullptr;
  {
    cpuBudgetWatch watch(parser.get(), syntaxParseBudgetMicros(input.size()));
    tree = ts_parser_parse_string(parser.get(), old, input.data(),
                                  static_cast<uint32_t>(input.size()));
  }
  if (tree == nullptr)
    return base::fail(std::string(kSyntaxParseTimeout));
  if (!coversText(tree, input)) {
    keepUnfreed(tree);
    return base::fail(std::string(kTooDeep));
  }
  return tree;
}

TSPoint pointAt(std::string_view text, size_t offset) {
  TSPoint p{0, 0};
  size_t lineStart = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.row;
      lineStart = i + 1;
    }
  }
  p.column = static_cast<uint32_t>(offset - lineStart);
  return p;
}

} // namespace

uint64_t syntaxParseBudgetMicros(size_t bytes) {
  if (uint64_t o = gBudgetOverride.load(); o != 0)
    return o;
  // Sound parses of generated files of 200,000 lines (4 to 15 MB) took 0.5 to 0.8 us of the
  // thread's processor time per byte in every grammar on a loaded machine, and up to twice that
  // where allocation is instrumented: 3 s per MB leaves them room, and still ends a runaway
  // error recovery long before the minutes it can take.
  return 2'000'000 + static_cast<uint64_t>(bytes) * 3'000'000 / (1 << 20);
}

syntaxParseBudgetOverride::syntaxParseBudgetOverride(uint64_t micros) {
  gBudgetOverride.store(micros);
}
syntaxParseBudgetOverride::~syntaxParseBudgetOverride() {
  gBudgetOverride.store(0);
}

std::optional<syntaxLanguage> syntaxLanguageForPath(const fs::path& file) {
  std::string ext = base::toLower(file.extension().string());
  std::string name = file.filename().string();
  if (ext == ".py" || ext == ".pyi" || ext == ".pyw")
    return syntaxLanguage::python;
  if (ext == ".js" || ext == ".mjs" || ext == ".cjs" || ext == ".jsx")
    return syntaxLanguage::javascript;
  if (ext == ".ts" || ext == ".mts" || ext == ".cts")
    return syntaxLanguage::typescript;
  if (ext == ".tsx")
    return syntaxLanguage::tsx;
  if (ext == ".java")
    return syntaxLanguage::java;
  if (ext == ".kt" || ext == ".kts")
    return syntaxLanguage::kotlin;
  if (ext == ".cs")
    return syntaxLanguage::csharp;
  if (ext == ".rs")
    return syntaxLanguage::rust;
  if (ext == ".rb" || ext == ".rake" || ext == ".gemspec" || name == "Rakefile" ||
      name == "Gemfile")
    return syntaxLanguage::ruby;
  if (ext == ".php")
    return syntaxLanguage::php;
  if (ext == ".swift")
    return syntaxLanguage::swift;
  if (ext == ".scala" || ext == ".sc")
    return syntaxLanguage::scala;
  if (ext == ".lua")
    return syntaxLanguage::lua;
  return std::nullopt;
}

base::Result<syntaxTree> syntaxTree::parse(syntaxLanguage language, std::string text) {
  if (text.size() > UINT32_MAX)
    return base::fail("file too large to parse");
  TRY_ASSIGN(TSTree * tree, runParser(language, text, nullptr));
  return syntaxTree(language, std::move(text), tree);
}

base::Result<syntaxTree> syntaxTree::reparse(std::string changed, size_t start, size_t oldEnd,
                                             size_t newEnd) const {
  if (changed.size() > UINT32_MAX)
    return base::fail("file too large to parse");
  std::unique_ptr<TSTree, syntaxTreeDeleter> edited(ts_tree_copy(tree_.get()));
  TSInputEdit e;
  e.start_byte = static_cast<uint32_t>(start);
  e.old_end_byte = static_cast<uint32_t>(oldEnd);
  e.new_end_byte = static_cast<uint32_t>(newEnd);
  e.start_point = pointAt(text_, start);
  e.old_end_point = pointAt(text_, oldEnd);
  e.new_end_point = pointAt(changed, newEnd);
  ts_tree_edit(edited.get(), &e);
  TRY_ASSIGN(TSTree * tree, runParser(language_, changed, edited.get()));
  return syntaxTree(language_, std::move(changed), tree);
}

std::optional<TSNode> syntaxTree::firstError(size_t from, size_t to) const {
  // Depth first through the nodes that hold an error, in text order; an error that starts
  // before the range (one that spans it) is passed over for the errors within it.
  std::vector<TSNode> stack{root()};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    const bool error = syntaxKind(n) == "ERROR" || ts_node_is_missing(n);
    if (error && syntaxStart(n) >= from && syntaxStart(n) < to)
      return n;
    if (syntaxStart(n) >= to || (syntaxEnd(n) < from && !error) ||
        (!error && !ts_node_has_error(n)))
      continue;
    std::vector<TSNode> children = syntaxChildren(n);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (ts_node_has_error(*it) || ts_node_is_missing(*it))
        stack.push_back(*it);
  }
  return std::nullopt;
}

std::vector<TSNode> syntaxTree::errors() const {
  std::vector<TSNode> out;
  std::vector<TSNode> stack{root()};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (syntaxKind(n) == "ERROR" || ts_node_is_missing(n))
      out.push_back(n);
    std::vector<TSNode> children = syntaxChildren(n);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (ts_node_has_error(*it) || ts_node_is_missing(*it))
        stack.push_back(*it);
  }
  return out;
}

std::string_view syntaxTree::textOf(TSNode n) const {
  size_t s = syntaxStart(n), e = syntaxEnd(n);
  if (s > text_.size() || e > text_.size() || e < s)
    return {};
  return std::string_view(text_).substr(s, e - s);
}

std::optional<TSNode> syntaxField(TSNode n, std::string_view field) {
  TSNode c = ts_node_child_by_field_name(n, field.data(), static_cast<uint32_t>(field.size()));
  if (ts_node_is_null(c))
    return std::nullopt;
  return c;
}

namespace {

// Children by a cursor: asking for the i-th child walks the i before it, which made a file of
// thousands of top-level statements quadratic.
std::vector<TSNode> childrenOf(TSNode n, bool namedOnly) {
  std::vector<TSNode> out;
  out.reserve(namedOnly ? ts_node_named_child_count(n) : ts_node_child_count(n));
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode c = ts_tree_cursor_current_node(&cursor);
      if (!namedOnly || ts_node_is_named(c))
        out.push_back(c);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

} // namespace

std::vector<TSNode> syntaxNamedChildren(TSNode n) {
  return childrenOf(n, true);
}

std::vector<TSNode> syntaxChildren(TSNode n) {
  return childrenOf(n, false);
}

} // namespace edit
