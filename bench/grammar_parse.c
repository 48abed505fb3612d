// Parses every file named on standard input (one path a line) with one grammar and prints one
// line per file the grammar does not read whole: the path, the line of its first ERROR or
// MISSING node, that node's kind and the line's text (cut at 100 bytes); then a last line
// `# <files> <with errors>`.
// bench/grammar_coverage.sh builds it once per grammar, with -DGRAMMAR=tree_sitter_<name>.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tree_sitter/api.h>

#ifndef GRAMMAR
#error "GRAMMAR names the grammar's language function"
#endif

const TSLanguage* GRAMMAR(void);

// The first node in document order that is an error or missing, below a node that has one (an
// ERROR node's symbol is the highest one, in every runtime version).
static TSNode firstError(TSNode node) {
  if (ts_node_symbol(node) == (TSSymbol)-1 || ts_node_is_missing(node))
    return node;
  uint32_t n = ts_node_child_count(node);
  for (uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(node, i);
    if (ts_node_has_error(child))
      return firstError(child);
  }
  return node;
}

static char* readAll(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f)
    return NULL;
  size_t cap = 1 << 16, len = 0;
  char* buf = malloc(cap);
  size_t got;
  while (buf && (got = fread(buf + len, 1, cap - len, f)) > 0) {
    len += got;
    if (len == cap)
      buf = realloc(buf, cap *= 2);
  }
  fclose(f);
  *size = len;
  return buf;
}

int main(void) {
  TSParser* parser = ts_parser_new();
  if (!ts_parser_set_language(parser, GRAMMAR())) {
    fprintf(stderr, "grammar_parse: the runtime does not load this grammar (ABI %u)\n",
            ts_language_version(GRAMMAR()));
    return 2;
  }
  // A real source file parses in well under this; one that does not counts as unread.
  ts_parser_set_timeout_micros(parser, 20 * 1000 * 1000);
  char path[4096];
  unsigned files = 0, failed = 0;
  while (fgets(path, sizeof path, stdin)) {
    path[strcspn(path, "\n")] = 0;
    if (!*path)
      continue;
    size_t size = 0;
    char* text = readAll(path, &size);
    if (!text) {
      fprintf(stderr, "grammar_parse: cannot read %s\n", path);
      continue;
    }
    // The edit verbs parse a byte-order mark as blanks; so does this.
    if (size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0)
      memset(text, ' ', 3);
    ++files;
    TSTree* tree = ts_parser_parse_string(parser, NULL, text, (uint32_t)size);
    if (!tree) {
      ++failed;
      printf("%s:1: timeout\n", path);
      ts_parser_reset(parser);
    } else {
      TSNode root = ts_tree_root_node(tree);
      if (ts_node_has_error(root)) {
        ++failed;
        TSNode e = firstError(root);
        uint32_t at = ts_node_start_byte(e), from = at, to = at;
        while (from > 0 && text[from - 1] != '\n')
          --from;
        while (from < at && (text[from] == ' ' || text[from] == '\t'))
          ++from;
        while (to < size && text[to] != '\n' && to - from < 100)
          ++to;
        printf("%s:%u: %s%s: %.*s\n", path, ts_node_start_point(e).row + 1,
               ts_node_is_missing(e) ? "MISSING " : "", ts_node_type(e), (int)(to - from),
               text + from);
      }
      ts_tree_delete(tree);
    }
    free(text);
  }
  printf("# %u %u\n", files, failed);
  ts_parser_delete(parser);
  return 0;
}
