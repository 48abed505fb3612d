#pragma once
// The edit engine. An edit takes a file's text and the verb's arguments and gives the new text,
// or refuses with a message, in which case nothing is written; each routine reads and writes the
// one file it is given (resolved by the caller) and answers the text before and after.
//
// - Code edits (declarations put in or replaced, imports added): a language with a grammar is
//   parsed (syntax_tree.h) and the declaration is found in the tree (syntax_decls.h); the other
//   languages fall back on text rules (lang_decls.cpp, lang_blocks.h). Either way the result is
//   parsed again and checked before it is written (syntax_decls.h: the result check).
// - Go's source edits (go_edit.h) go through gofmt (gofmt.h), which is also their check.
// - Structured edits: JSON (json_edit.h), YAML (yaml_edit.h), .env/.properties/INI/TOML
//   (kv_edit.h), XML (xml_edit.h); each keeps what it does not name, and a YAML, TOML or XML
//   result is read back and refused when it would not mean what the edit asked.
//
// The verbs' argument parsing, path rule and write summaries are the caller's
// (cmd/runtime/edit_verbs.h); nothing here depends on them.
#include "edit/go_edit.h"
#include "edit/gofmt.h"
#include "edit/json_edit.h"
#include "edit/kv_edit.h"
#include "edit/lang_decls.h"
#include "edit/lang_imports.h"
#include "edit/syntax_decls.h"
#include "edit/xml_edit.h"
#include "edit/yaml_edit.h"
