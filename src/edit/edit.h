#pragma once
// The edit engine. An edit takes a file's text, the path as the command gave it (for messages
// and, by its extension, the language) and the verb's arguments, and gives the new text or
// refuses with a message. No routine reads or writes the file (gofmt's syntax check aside, which
// runs on a copy of the text in a private temporary folder): reading it, writing the result when
// it differs and the summary are the caller's (cmd/runtime/edit_verbs.h: editFileText).
//
// - Code edits (declarations put in or replaced, imports added): a language with a grammar is
//   parsed (syntax_tree.h) and the declaration is found in the tree (syntax_decls.h); the other
//   languages fall back on text rules (lang_decls.cpp, lang_blocks.h). Either way the result is
//   parsed again and checked before it is answered (syntax_decls.h: the result check).
// - Go's source edits (go_edit.h) go through gofmt (gofmt.h), which is also their check.
// - Structured edits: JSON (json_edit.h), YAML (yaml_edit.h), .env/.properties/INI/TOML
//   (kv_edit.h), XML (xml_edit.h); each keeps what it does not name, and a YAML, TOML or XML
//   result is read back and refused when it would not mean what the edit asked.
//
// The verbs' argument parsing, path rule, file access and write summaries are the caller's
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
