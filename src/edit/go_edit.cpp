#include "edit/go_edit.h"

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "edit/go_source.h"
#include "edit/gofmt.h"

namespace edit {

namespace fs = std::filesystem;

namespace {

std::string slashPath(std::string_view displayPath) {
  return base::replaceAll(displayPath, "\\", "/");
}

// A Go source in canonical layout with its top-level declarations.
struct goSource {
  std::string text;
  goSourceLayout layout;

  std::string_view slice(size_t begin, size_t end) const {
    return std::string_view(text).substr(begin, end - begin);
  }
};

// Formats `text` and splits it. A syntax error comes back as `invalid`; a formatter that is
// missing or failed comes back as it is.
base::Result<goSource> parseGoSource(std::string_view text, std::string_view shownPath,
                                     const std::string& invalid) {
  auto formatted = formatGoSource(text, shownPath);
  if (!formatted) {
    if (base::is(formatted.error(), ErrGoSyntax()))
      return base::fail(invalid);
    return std::unexpected(formatted.error());
  }
  goSource out{std::move(*formatted), {}};
  auto layout = splitGoSource(out.text);
  if (!layout)
    return base::fail(invalid);
  out.layout = std::move(*layout);
  return out;
}

// A snippet is read as a file of its own behind a fixed package clause, so it cannot bring
// a package clause of its own.
base::Result<goSource> parseGoSnippet(std::string_view snippet, const std::string& invalid) {
  std::string wrapped = "package runtimepatch\n\n" + base::trimSpace(snippet) + "\n";
  return parseGoSource(wrapped, "snippet.go", invalid);
}

struct textEdit {
  size_t begin = 0;
  size_t end = 0;
  std::string replacement;
};

// Applies edits that do not overlap. A removal that leaves only blanks on its lines takes the
// lines with it, so no blank line is left where an entry was (a blank line would split
// a run of imports in two).
std::string applyEdits(std::string text, std::vector<textEdit> edits) {
  std::sort(edits.begin(), edits.end(),
            [](const textEdit& a, const textEdit& b) { return a.begin > b.begin; });
  for (textEdit& e : edits) {
    size_t begin = e.begin;
    size_t end = e.end;
    if (e.replacement.empty()) {
      size_t lb = begin;
      while (lb > 0 && (text[lb - 1] == ' ' || text[lb - 1] == '\t'))
        --lb;
      size_t le = end;
      while (le < text.size() && (text[le] == ' ' || text[le] == '\t'))
        ++le;
      if ((lb == 0 || text[lb - 1] == '\n') && (le == text.size() || text[le] == '\n')) {
        begin = lb;
        end = le < text.size() ? le + 1 : le;
      }
    }
    text.replace(begin, end - begin, e.replacement);
  }
  return text;
}

// The edited source, printed canonically.
base::Result<std::string> finishGoEdit(std::string_view displayPath, const std::string& edited) {
  return formatGoSource(edited, slashPath(displayPath));
}

base::Result<goSource> parseGoTarget(std::string_view text, std::string_view displayPath) {
  return parseGoSource(text, slashPath(displayPath), "invalid go file " + slashPath(displayPath));
}

std::string unquoteImportPath(std::string_view literal) {
  size_t a = literal.find_first_not_of('"');
  if (a == std::string_view::npos)
    return {};
  size_t b = literal.find_last_not_of('"');
  return std::string(literal.substr(a, b - a + 1));
}

bool goImportExists(const goSourceLayout& layout, std::string_view importPath) {
  for (const goDecl& d : layout.decls)
    if (d.kind == goDeclKind::Import)
      for (const goSpec& s : d.specs)
        if (unquoteImportPath(s.importPath) == importPath)
          return true;
  return false;
}

// Text after the end of the file's last declaration.
textEdit appendDecl(const goSource& src, std::string declText) {
  size_t end = src.text.size();
  return textEdit{end, end, "\n" + std::move(declText) + "\n"};
}

// An entry found in a parsed source: its declaration and its index there.
struct specRef {
  const goDecl* decl = nullptr;
  const goSpec* spec = nullptr;
};

// The documentation of an entry: its own inside a group, its declaration's otherwise.
std::string_view specDoc(const goSource& src, const specRef& r) {
  if (r.decl->grouped)
    return src.slice(r.spec->docBegin, r.spec->begin);
  return src.slice(r.decl->docBegin, r.decl->begin);
}

std::optional<specRef> findSpec(const goSource& src, goDeclKind kind, std::string_view name) {
  for (const goDecl& d : src.layout.decls) {
    if (d.kind != kind)
      continue;
    for (const goSpec& s : d.specs)
      if (std::find(s.names.begin(), s.names.end(), name) != s.names.end())
        return specRef{&d, &s};
  }
  return std::nullopt;
}

// Replaces the entry `target` by `fresh` (of another source) in its place. The new
// documentation comment replaces the old one; without one the old one stays.
textEdit replaceSpec(const specRef& t, const goSource& snippet, const specRef& fresh,
                     std::string_view keyword) {
  std::string_view specText = snippet.slice(fresh.spec->begin, fresh.spec->end);
  std::string_view doc = specDoc(snippet, fresh);
  if (t.decl->grouped) {
    if (doc.empty())
      return textEdit{t.spec->begin, t.spec->end, std::string(specText)};
    return textEdit{t.spec->docBegin, t.spec->end, std::string(doc) + std::string(specText)};
  }
  if (doc.empty())
    return textEdit{t.spec->begin, t.decl->end, std::string(specText)};
  return textEdit{t.decl->docBegin, t.decl->end,
                  std::string(doc) + std::string(keyword) + " " + std::string(specText)};
}

std::string newSpecDecl(const goSource& snippet, const specRef& fresh, std::string_view keyword) {
  return std::string(specDoc(snippet, fresh)) + std::string(keyword) + " " +
         std::string(snippet.slice(fresh.spec->begin, fresh.spec->end));
}

base::Result<std::string> upsertSpec(std::string_view text, std::string_view displayPath,
                                     std::string_view name, std::string_view snippet,
                                     goDeclKind kind, std::string_view keyword,
                                     const std::string& blankMessage,
                                     const std::string& invalidMessage,
                                     const std::string& missingMessage) {
  TRY_ASSIGN(goSource target, parseGoTarget(text, displayPath));
  if (base::trimSpace(snippet).empty())
    return base::fail(blankMessage);
  TRY_ASSIGN(goSource sn, parseGoSnippet(snippet, invalidMessage));
  auto fresh = findSpec(sn, kind, name);
  if (!fresh)
    return base::fail(missingMessage);
  auto old = findSpec(target, kind, name);
  textEdit edit = old ? replaceSpec(*old, sn, *fresh, keyword)
                      : appendDecl(target, newSpecDecl(sn, *fresh, keyword));
  return finishGoEdit(displayPath, applyEdits(target.text, {std::move(edit)}));
}

} // namespace

base::Result<void> checkUpsertName(std::string_view name) {
  if (!base::validUTF8(name))
    return base::fail("invalid declaration name: not valid utf-8");
  return {};
}

base::Result<std::string> updateGoImport(std::string_view text, std::string_view displayPath,
                                         std::string_view importPath) {
  std::string path = base::trimSpace(importPath);
  if (path.empty())
    return base::fail("go_import_add requires an import path");
  TRY_ASSIGN(goSource src, parseGoTarget(text, displayPath));
  if (goImportExists(src.layout, path))
    return std::string(text);
  std::string quoted = base::goQuote(path);
  // cgo reads the comment above a lone import "C" as C source; joined to a group, that
  // comment would no longer be its own and the package would stop building.
  auto first = std::find_if(src.layout.decls.begin(), src.layout.decls.end(), [](const goDecl& d) {
    return d.kind == goDeclKind::Import &&
           !(d.specs.size() == 1 && d.specs[0].names.empty() && d.specs[0].importPath == "\"C\"");
  });
  textEdit edit;
  if (first == src.layout.decls.end()) {
    edit = {src.layout.packageEnd, src.layout.packageEnd, "\n\nimport " + quoted + "\n"};
  } else if (first->grouped) {
    // After the last entry, so the new one joins the group's last run.
    size_t at = first->specs.empty() ? first->lparen + 1 : first->specs.back().end;
    edit = {at, at, "\n\t" + quoted + (first->specs.empty() ? "\n" : "")};
  } else {
    const goSpec& only = first->specs.front();
    edit = {first->begin, first->end,
            "import (\n\t" + std::string(src.slice(only.begin, only.end)) + "\n\t" + quoted +
                "\n)"};
  }
  return finishGoEdit(displayPath, applyEdits(src.text, {std::move(edit)}));
}

base::Result<std::string> removeGoImport(std::string_view text, std::string_view displayPath,
                                         std::string_view importPath) {
  std::string path = base::trimSpace(importPath);
  if (path.empty())
    return base::fail("go_import_remove requires an import path");
  TRY_ASSIGN(goSource src, parseGoTarget(text, displayPath));
  std::vector<textEdit> edits;
  for (const goDecl& d : src.layout.decls) {
    if (d.kind != goDeclKind::Import)
      continue;
    std::vector<textEdit> cuts;
    for (const goSpec& s : d.specs)
      if (unquoteImportPath(s.importPath) == path)
        cuts.push_back({s.docBegin, s.end, ""});
    if (cuts.empty())
      continue;
    if (cuts.size() == d.specs.size())
      edits.push_back({d.docBegin, d.end, ""});
    else
      edits.insert(edits.end(), cuts.begin(), cuts.end());
  }
  if (edits.empty())
    return base::fail("go import " + path + " not found in " + slashPath(displayPath));
  return finishGoEdit(displayPath, applyEdits(src.text, std::move(edits)));
}

base::Result<std::string> upsertGoFunc(std::string_view text, std::string_view displayPath,
                                       std::string_view name, std::string_view snippet) {
  const std::string missing = "go_func_upsert_b64 requires a function declaration";
  TRY_ASSIGN(goSource src, parseGoTarget(text, displayPath));
  if (base::trimSpace(snippet).empty())
    return base::fail(missing);
  TRY_ASSIGN(goSource sn, parseGoSnippet(snippet, "invalid go function declaration"));
  auto fresh = std::find_if(sn.layout.decls.begin(), sn.layout.decls.end(),
                            [](const goDecl& d) { return d.kind == goDeclKind::Func; });
  if (fresh == sn.layout.decls.end())
    return base::fail(missing);
  std::string wanted = base::trimSpace(name);
  // A method named with its type, as agents write it: `Secure.Render`, `(*Secure).Render`.
  if (size_t dot = wanted.rfind('.'); dot != std::string::npos && dot > 0) {
    std::string type = wanted.substr(0, dot);
    std::erase_if(type, [](char c) { return c == '(' || c == ')' || c == '*' || c == ' '; });
    if (type == fresh->receiver)
      wanted = wanted.substr(dot + 1);
  }
  if (base::trimSpace(fresh->name) != wanted)
    return base::fail("go function declaration name does not match " + base::trimSpace(name));
  // A method is the one of its receiver's type: `func (r SecureJSON) Render` is not JSON's.
  auto old = std::find_if(src.layout.decls.begin(), src.layout.decls.end(), [&](const goDecl& d) {
    return d.kind == goDeclKind::Func && d.name == wanted && d.receiver == fresh->receiver;
  });
  bool hasDoc = fresh->docBegin < fresh->begin;
  std::string declText(sn.slice(fresh->docBegin, fresh->end));
  textEdit edit;
  if (old == src.layout.decls.end())
    edit = appendDecl(src, std::move(declText));
  else
    edit = {hasDoc ? old->docBegin : old->begin, old->end, std::move(declText)};
  return finishGoEdit(displayPath, applyEdits(src.text, {std::move(edit)}));
}

base::Result<std::string> upsertGoType(std::string_view text, std::string_view displayPath,
                                       std::string_view name, std::string_view snippet) {
  return upsertSpec(text, displayPath, name, snippet, goDeclKind::Type, "type",
                    "go_type_upsert_b64 requires a type declaration", "invalid go type declaration",
                    "go_type_upsert_b64 requires a matching type declaration");
}

base::Result<std::string> upsertGoValueSpec(std::string_view text, std::string_view displayPath,
                                            std::string_view name, std::string_view snippet,
                                            std::string_view keyword) {
  goDeclKind kind = keyword == "const" ? goDeclKind::Const : goDeclKind::Var;
  std::string word = kind == goDeclKind::Const ? "const" : "var";
  return upsertSpec(text, displayPath, name, snippet, kind, word,
                    "go value declaration is required", "invalid go value declaration",
                    "go_" + word + "_upsert_b64 requires a matching declaration");
}

} // namespace edit
