/*
 * Parses edit commands whose fields are split on whitespace and whose payloads are base64, then
 * applies each one as a text transform to a single file under the runtime root. Each executor
 * follows the same path: it parses the arguments into a command struct, resolves the given path
 * against the root, and passes a transform to editFileText. editFileText reads the file, runs the
 * transform and writes only when the text changed; the executor then summarizes the before and
 * after text under the path as the command gave it. JSON and YAML verbs are first turned into a
 * runtimeTreeVerb, so runRuntimeTreeVerb does the reading, writing and summary for all of them.
 * The Go, import and declaration verbs call editFileText themselves.
 */
#include "cmd/runtime/edit_verbs.h"

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/preview.h"
#include "cmd/runtime/runtime.h"
#include "edit/go_edit.h"
#include "edit/kv_edit.h"
#include "edit/lang_decls.h"
#include "edit/lang_imports.h"
#include "edit/layout.h"
#include "edit/yaml_edit.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// Decoding takes two steps with two messages: a base64 failure is reported here, while text that
// decodes but is not JSON gets decodeJSONValue's own error.
base::Result<edit::jsonValue> decodeArgumentValue(std::string_view encoded) {
  base::Result<std::string> raw = base::base64Decode(encoded);
  if (!raw)
    return base::fail("invalid value base64 content");
  return edit::decodeJSONValue(*raw);
}
} // namespace

base::Result<parsedJSONSetCommand> parseJSONSetCommand(std::string_view args) {
  // Fields are split on whitespace, so no argument may hold blanks, and fields past the third are
  // ignored.
  const std::vector<std::string> f = base::fields(args);
  if (f.size() < 3)
    return base::fail("json_set_b64 requires: json_set_b64 <path> <json_path> <value_base64>");
  TRY_ASSIGN(std::string path, normalizeRuntimePath(f[0]));
  // The JSON path f[1] is kept exactly as written; only the value is decoded.
  TRY_ASSIGN(edit::jsonValue value, decodeArgumentValue(f[2]));
  return parsedJSONSetCommand{std::move(path), f[1], std::move(value)};
}

base::Result<parsedJSONDeleteCommand> parseJSONDeleteCommand(std::string_view args) {
  const std::vector<std::string> f = base::fields(args);
  if (f.size() < 2)
    return base::fail("json_delete requires: json_delete <path> <json_path>");
  TRY_ASSIGN(std::string path, normalizeRuntimePath(f[0]));
  return parsedJSONDeleteCommand{std::move(path), f[1]};
}

base::Result<parsedJSONMergeCommand> parseJSONMergeCommand(std::string_view args) {
  const std::vector<std::string> f = base::fields(args);
  if (f.size() < 2)
    return base::fail("json_merge_b64 requires: json_merge_b64 <path> <object_base64>");
  TRY_ASSIGN(std::string path, normalizeRuntimePath(f[0]));
  base::Result<std::string> raw = base::base64Decode(f[1]);
  if (!raw)
    return base::fail("invalid object base64 content");
  base::Result<edit::jsonValue> object = edit::decodeJSONValue(*raw);
  // A JSON null is accepted alongside an object and leaves `object` empty; any other kind, such as
  // an array or a number, fails here.
  if (!object || !(object->isObject() || object->kind == edit::jsonValue::Kind::Null))
    return base::fail("invalid json object");
  parsedJSONMergeCommand out{std::move(path), std::nullopt};
  if (object->isObject())
    out.object = std::move(*object);
  return out;
}

base::Result<parsedJSONInsertCommand> parseJSONInsertCommand(std::string_view args) {
  const std::vector<std::string> f = base::fields(args);
  if (f.size() < 4)
    return base::fail("json_insert_b64 requires: json_insert_b64 <path> <json_path> <index> "
                      "<value_base64>");
  TRY_ASSIGN(std::string path, normalizeRuntimePath(f[0]));
  const std::optional<int64_t> index = base::parseInt(f[2]);
  // A missing or negative index fails. For example, "-1" yields the error with the field quoted,
  // while 0 is accepted.
  if (!index || *index < 0)
    return base::fail("invalid json array index " + base::goQuote(f[2]));
  TRY_ASSIGN(edit::jsonValue value, decodeArgumentValue(f[3]));
  return parsedJSONInsertCommand{std::move(path), f[1], *index, std::move(value)};
}

base::Result<envSetCommand> parseEnvSetCommand(std::string_view args) {
  auto f = base::fields(base::trimSpace(args));
  if (f.size() < 3)
    return base::fail("env_set_b64 requires: env_set_b64 <path> <key> <value_base64>");
  TRY_ASSIGN(auto path, normalizeRuntimePath(f[0]));
  // A key holding '=' is refused. Unlike the JSON verbs, the value is kept as raw decoded bytes
  // and is never parsed.
  if (f[1].find('=') != std::string::npos)
    return base::fail("invalid env key " + base::goQuote(f[1]));
  auto value = base::base64Decode(f[2]);
  if (!value)
    return base::fail("invalid value base64 content");
  return envSetCommand{std::move(path), f[1], std::move(*value)};
}

base::Result<envDeleteCommand> parseEnvDeleteCommand(std::string_view args) {
  auto f = base::fields(base::trimSpace(args));
  if (f.size() < 2)
    return base::fail("env_delete requires: env_delete <path> <key>");
  TRY_ASSIGN(auto path, normalizeRuntimePath(f[0]));
  if (f[1].find('=') != std::string::npos)
    return base::fail("invalid env key " + base::goQuote(f[1]));
  return envDeleteCommand{std::move(path), f[1]};
}

namespace {

// A Kotlin name in backticks may hold blanks (`` `parses an empty list` ``): the fields after the
// path are its words up to the closing backtick, taken as written, then the rest.
std::vector<std::string> fieldsWithBacktickName(std::string_view args) {
  std::vector<std::string> f = base::fields(args);
  // The plain fields are returned as they are when the second field does not open with a backtick,
  // or when it opens and closes one as a single word such as `name`; a lone "`" goes on to the
  // search.
  if (f.size() < 2 || !base::hasPrefix(f[1], "`") ||
      (f[1].size() > 1 && base::hasSuffix(f[1], "`")))
    return f;
  // The search begins after the path, so a backtick inside the path is not taken. For example,
  // "a.kt `parses an empty list` QUJD" splits into six fields; open is the backtick after "a.kt"
  // and close is the next one, giving three fields: a.kt, "`parses an empty list`" with its inner
  // blanks as written, and QUJD.
  const size_t open = args.find('`', args.find(f[0]) + f[0].size());
  const size_t close = open == std::string_view::npos ? open : args.find('`', open + 1);
  // Without a closing backtick the plain fields stand, so the name is only the first word.
  if (close == std::string_view::npos)
    return f;
  std::vector<std::string> out = {f[0], std::string(args.substr(open, close + 1 - open))};
  for (std::string& rest : base::fields(args.substr(close + 1)))
    out.push_back(std::move(rest));
  return out;
}

} // namespace

base::Result<goFuncUpsertCommand> parseGoFuncUpsertCommand(std::string_view args) {
  auto f = fieldsWithBacktickName(base::trimSpace(args));
  if (f.size() < 3)
    return base::fail("go_func_upsert_b64 requires: go_func_upsert_b64 <path> <func_name> "
                      "<base64_func_decl>");
  TRY_ASSIGN(auto path, normalizeRuntimePath(f[0]));
  auto decoded = base::base64Decode(f[2]);
  if (!decoded)
    return base::fail("invalid base64 function content");
  // The name is trimmed and checked by edit::checkUpsertName before any path is resolved or file
  // read.
  std::string name = base::trimSpace(f[1]);
  TRY(edit::checkUpsertName(name));
  return goFuncUpsertCommand{std::move(path), std::move(name), std::move(*decoded)};
}

base::Result<editedFile> editFileText(
    const std::filesystem::path& file, std::string_view shown, bool create,
    const std::function<base::Result<std::string>(const std::optional<std::string>&)>& edit) {
  editedFile out;
  base::Result<std::string> read = base::readFile(file);
  // A file that reads fills `before`. A missing file is allowed only when `create` is set, and it
  // leaves `before` empty; any other read failure ends the call.
  if (read) {
    out.before = std::move(*read);
  } else if (!create || !base::is(read.error(), base::ErrNotExist())) {
    // The message names the path the command gave, not where the root happens to be.
    return base::fail(
        base::Error(base::replaceAll(read.error().message(), file.string(), shown), read.error()));
  }
  // The edit receives nullopt only for a file that was absent while `create` was set.
  TRY_ASSIGN(out.after, edit(out.before));
  // The file is written only on a change: an existing file whose text is unchanged, or an absent
  // file whose new text is empty, is left alone, and the caller still gets before and after to
  // summarize.
  if (out.before ? *out.before != out.after : !out.after.empty())
    TRY(base::writeFile(file, out.after, 0644));
  return out;
}

namespace {

// An edit of a file that must exist.
std::function<base::Result<std::string>(const std::optional<std::string>&)>
onText(std::function<base::Result<std::string>(std::string_view)> edit) {
  // With create false, a missing file has already failed in editFileText before this runs;
  // value_or would hand an absent file to the edit as empty text.
  return [edit = std::move(edit)](const std::optional<std::string>& text) {
    return edit(text.value_or(""));
  };
}

} // namespace

base::Result<std::string> runRuntimeTreeVerb(const std::filesystem::path& root,
                                             const runtimeTreeVerb& verb) {
  // The path is resolved against the root before the edit, while verb.path, the path as given, is
  // the one that messages show.
  TRY_ASSIGN(std::filesystem::path file, resolveRuntimePath(root, verb.path));
  TRY_ASSIGN(editedFile edit,
             editFileText(file, verb.path, false, onText([&](std::string_view text) {
                            return verb.edit(text, verb.path);
                          })));
  const std::string message = verb.message + slashPath(verb.path);
  // JSON verbs that carry a preview path get a summary focused on that path; YAML verbs carry none
  // and get the plain summary.
  if (verb.jsonPreviewPath)
    return summarizeRuntimeJSONWrite(file, edit.before, edit.after, message, *verb.jsonPreviewPath);
  return summarizeRuntimeWrite(file, edit.before, edit.after, message);
}

namespace {

base::Result<runtimeTreeVerb> parseJSONVerb(std::string_view verb, std::string_view rest) {
  if (verb == "json_set_b64" || verb == "json_append_b64") {
    TRY_ASSIGN(parsedJSONSetCommand a, parseJSONSetCommand(rest));
    // Set and append share one argument form, and `set` chooses both the message and the edit
    // function.
    const bool set = verb == "json_set_b64";
    std::string message =
        (set ? "updated json path " : "appended json value at ") + a.jsonPath + " in: ";
    // The lambda copies the parsed command, so the verb keeps its path and value after this
    // function returns.
    return runtimeTreeVerb{a.path, std::move(message), a.jsonPath,
                           [a, set](std::string_view text, std::string_view shown) {
                             return set ? edit::updateJSON(text, shown, a.jsonPath, a.value, false)
                                        : edit::appendJSONArray(text, shown, a.jsonPath, a.value);
                           }};
  }
  if (verb == "json_delete") {
    TRY_ASSIGN(parsedJSONDeleteCommand a, parseJSONDeleteCommand(rest));
    // The preview uses the parent of the deleted path, because the path itself no longer exists
    // after the edit.
    return runtimeTreeVerb{
        a.path, "deleted json path " + a.jsonPath + " in: ", parentRuntimeJSONPath(a.jsonPath),
        [a](std::string_view text, std::string_view shown) {
          // The same updateJSON call serves delete, given an empty value with the delete flag set.
          return edit::updateJSON(text, shown, a.jsonPath, {}, true);
        }};
  }
  if (verb == "json_insert_b64") {
    TRY_ASSIGN(parsedJSONInsertCommand a, parseJSONInsertCommand(rest));
    std::string message =
        "inserted json value at " + a.jsonPath + "[" + std::to_string(a.index) + "] in: ";
    return runtimeTreeVerb{
        a.path, std::move(message), a.jsonPath, [a](std::string_view text, std::string_view shown) {
          return edit::insertJSONArray(text, shown, a.jsonPath, a.index, a.value);
        }};
  }
  if (verb == "json_merge_b64") {
    TRY_ASSIGN(parsedJSONMergeCommand a, parseJSONMergeCommand(rest));
    // A merge previews at the empty JSON path; its object is nullopt when the argument was JSON
    // null.
    return runtimeTreeVerb{a.path, "merged json object into: ", "",
                           [a](std::string_view text, std::string_view shown) {
                             return edit::mergeJSON(text, shown, a.object);
                           }};
  }
  return base::fail("unknown json verb " + base::goQuote(verb));
}

} // namespace

base::Result<std::string> executeRuntimeJSONVerb(std::string_view verb, std::string_view rest,
                                                 const std::filesystem::path& root) {
  TRY_ASSIGN(runtimeTreeVerb parsed, parseJSONVerb(verb, rest));
  return runRuntimeTreeVerb(root, parsed);
}

namespace {

base::Result<runtimeTreeVerb> parseYAMLVerb(std::string_view verb, std::string_view rest) {
  // YAML verbs reuse the JSON argument parsers, so the document path and the value are given in
  // the same form.
  if (verb == "yaml_set_b64") {
    TRY_ASSIGN(parsedJSONSetCommand a, parseJSONSetCommand(rest));
    return runtimeTreeVerb{a.path, "updated yaml path " + a.jsonPath + " in: ", std::nullopt,
                           [a](std::string_view text, std::string_view shown) {
                             return edit::updateYAML(text, shown, a.jsonPath, a.value, false);
                           }};
  }
  if (verb == "yaml_delete") {
    TRY_ASSIGN(parsedJSONDeleteCommand a, parseJSONDeleteCommand(rest));
    return runtimeTreeVerb{a.path, "deleted yaml path " + a.jsonPath + " in: ", std::nullopt,
                           [a](std::string_view text, std::string_view shown) {
                             return edit::updateYAML(text, shown, a.jsonPath, {}, true);
                           }};
  }
  if (verb == "yaml_merge_b64") {
    TRY_ASSIGN(parsedJSONMergeCommand a, parseJSONMergeCommand(rest));
    return runtimeTreeVerb{a.path, "merged yaml object into: ", std::nullopt,
                           [a](std::string_view text, std::string_view shown) {
                             return edit::mergeYAML(text, shown, a.object);
                           }};
  }
  return base::fail("unknown yaml verb " + base::goQuote(verb));
}

} // namespace

base::Result<std::string> executeRuntimeYAMLVerb(std::string_view verb, std::string_view rest,
                                                 const std::filesystem::path& root) {
  TRY_ASSIGN(runtimeTreeVerb parsed, parseYAMLVerb(verb, rest));
  return runRuntimeTreeVerb(root, parsed);
}

base::Result<std::string> executeRuntimeGoVerb(std::string_view verb, std::string_view rest,
                                               const fs::path& root) {
  if (verb == "go_import_add" || verb == "go_import_remove") {
    bool add = verb == "go_import_add";
    // Import verbs reuse the env-delete parser: its key is the import path, so that path is
    // likewise refused when it holds '='.
    TRY_ASSIGN(envDeleteCommand a, parseEnvDeleteCommand(rest));
    TRY_ASSIGN(fs::path p, resolveRuntimePath(root, a.path));
    TRY_ASSIGN(editedFile edit,
               editFileText(p, a.path, false, onText([&](std::string_view text) {
                              return add ? edit::updateGoImport(text, a.path, a.key)
                                         : edit::removeGoImport(text, a.path, a.key);
                            })));
    std::string message = std::string(add ? "added" : "removed") + " go import " + a.key +
                          " in: " + slashPath(a.path);
    return summarizeRuntimeWrite(p, edit.before, edit.after, message);
  }
  static constexpr std::array<std::string_view, 6> kKinds = {"func",      "method", "type",
                                                             "interface", "var",    "const"};
  // The kind is read from the verb's name: "go_method_upsert_b64" matches "method" and goes to
  // upsertGoFunc, while "const" goes to upsertGoValueSpec with the kind passed on.
  auto kind = std::find_if(kKinds.begin(), kKinds.end(), [&](std::string_view k) {
    return verb == "go_" + std::string(k) + "_upsert_b64";
  });
  // An unknown verb fails before its arguments are parsed or any file is read.
  if (kind == kKinds.end())
    return base::fail("unsupported filesystem command " + base::goQuote(verb));
  TRY_ASSIGN(goFuncUpsertCommand a, parseGoFuncUpsertCommand(rest));
  TRY_ASSIGN(fs::path p, resolveRuntimePath(root, a.path));
  TRY_ASSIGN(editedFile edit,
             editFileText(
                 p, a.path, false, onText([&](std::string_view text) -> base::Result<std::string> {
                   // The declaration is passed through edit::newTextFor with the file's current
                   // text before it is placed into the file.
                   TRY_ASSIGN(std::string decl, edit::newTextFor(text, a.path, a.declaration));
                   if (*kind == "func" || *kind == "method")
                     return edit::upsertGoFunc(text, a.path, a.name, decl);
                   if (*kind == "type" || *kind == "interface")
                     return edit::upsertGoType(text, a.path, a.name, decl);
                   return edit::upsertGoValueSpec(text, a.path, a.name, decl, *kind);
                 })));
  return summarizeRuntimeWrite(p, edit.before, edit.after,
                               "upserted go " + std::string(*kind) + " " + a.name +
                                   " in: " + slashPath(a.path));
}

base::Result<writeB64Command> parseWriteB64Command(std::string_view rest) {
  std::vector<std::string> f = base::fields(base::trimSpace(rest));
  if (f.size() < 2)
    return base::fail("write_b64 requires: write_b64 <path> <base64_content>");
  TRY_ASSIGN(std::string path, normalizeRuntimePath(f[0]));
  auto content = base::base64Decode(f[1]);
  if (!content)
    return base::fail("invalid base64 content");
  return writeB64Command{std::move(path), std::move(*content)};
}

base::Result<std::string> executeRuntimeImportVerb(std::string_view verb, std::string_view rest,
                                                   const fs::path& root) {
  const std::optional<std::string_view> subject = edit::importSubject(verb);
  // rust_use_remove_b64 is the only verb let through without a subject; it removes a statement
  // instead of adding one.
  if (!subject && verb != "rust_use_remove_b64")
    return base::fail("unsupported filesystem command " + base::goQuote(verb));
  TRY_ASSIGN(writeB64Command a, parseWriteB64Command(rest));
  TRY_ASSIGN(fs::path file, resolveRuntimePath(root, a.path));
  // The statement is checked against the verb before the file is read, so a refused statement
  // leaves the file untouched.
  TRY(edit::checkImportStatement(verb, a.content));
  TRY_ASSIGN(editedFile done,
             editFileText(file, a.path, false,
                          onText([&](std::string_view text) -> base::Result<std::string> {
                            TRY_ASSIGN(std::string statement,
                                       edit::newTextFor(text, a.path, a.content));
                            return edit::runImportVerb(verb, text, a.path, statement);
                          })));
  const std::string shown = slashPath(a.path);
  // With no subject this is the Rust use removal, summarized as a write whether or not the text
  // changed.
  if (!subject)
    return summarizeRuntimeWrite(file, done.before, done.after, "removed rust use in: " + shown);
  // An added statement always adds lines: a text that comes back as it was already held it.
  if (done.before == done.after)
    return std::string(*subject) + " already present in: " + shown;
  return summarizeRuntimeWrite(file, done.before, done.after,
                               "added " + std::string(*subject) + " in: " + shown);
}

base::Result<std::string>
executeRuntimeDeclarationVerb(std::string_view verb, std::string_view rest, const fs::path& root) {
  const std::optional<std::string_view> subject = edit::declarationSubject(verb);
  // A verb with no declaration subject fails before its arguments are parsed.
  if (!subject)
    return base::fail("filesystem command " + base::goQuote(verb) + " is not available yet");
  TRY_ASSIGN(goFuncUpsertCommand a, parseGoFuncUpsertCommand(rest));
  TRY_ASSIGN(fs::path file, resolveRuntimePath(root, a.path));
  // The note is filled by upsertDeclaration through the pointer; it is declared outside the lambda
  // so it is still set when the message is built.
  std::string note;
  TRY_ASSIGN(
      editedFile done,
      editFileText(
          file, a.path, false, onText([&](std::string_view text) -> base::Result<std::string> {
            TRY_ASSIGN(std::string declaration, edit::newTextFor(text, a.path, a.declaration));
            return edit::upsertDeclaration(verb, text, a.path, a.name, declaration, &note);
          })));
  // A new overload says which it stands beside: one meant to replace them is seen to have not.
  std::string message = (note.empty() ? "upserted " + std::string(*subject) + " " + a.name : note) +
                        " in: " + slashPath(a.path);
  return summarizeRuntimeWrite(file, done.before, done.after, message);
}

} // namespace cmd
