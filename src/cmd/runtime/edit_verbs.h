#pragma once
// The edit verbs' argument parsers and runners: a command's text becomes the arguments of one
// edit (see edit/edit.h), its path resolves beneath the root, and the answer is the verb's
// message with its write summary.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "edit/json_edit.h"

namespace cmd {

struct parsedJSONSetCommand {
  std::string path; // normalised by the path rule
  std::string jsonPath;
  edit::jsonValue value;
};
struct parsedJSONDeleteCommand {
  std::string path;
  std::string jsonPath;
};
struct parsedJSONMergeCommand {
  std::string path;
  std::optional<edit::jsonValue> object; // absent for the literal null
};
struct parsedJSONInsertCommand {
  std::string path;
  std::string jsonPath;
  int64_t index = 0;
  edit::jsonValue value;
};

// The argument parsers that the JSON, YAML, TOML and XML verbs share.
base::Result<parsedJSONSetCommand> parseJSONSetCommand(std::string_view args);
base::Result<parsedJSONDeleteCommand> parseJSONDeleteCommand(std::string_view args);
base::Result<parsedJSONMergeCommand> parseJSONMergeCommand(std::string_view args);
base::Result<parsedJSONInsertCommand> parseJSONInsertCommand(std::string_view args);

struct envSetCommand {
  std::string path; // cleaned, relative to the root
  std::string key;
  std::string value; // decoded; may be empty or hold line breaks
};
struct envDeleteCommand {
  std::string path;
  std::string key;
};

// "<path> <key> <value_base64>" of env_set_b64, properties_set_b64, ini_set_b64, toml_set_b64
// and xml_set_b64.
base::Result<envSetCommand> parseEnvSetCommand(std::string_view args);
// "<path> <key>" of env_delete, properties_delete, ini_delete, toml_delete, xml_delete and the
// Go import verbs.
base::Result<envDeleteCommand> parseEnvDeleteCommand(std::string_view args);

struct goFuncUpsertCommand {
  std::string path;        // cleaned, relative to the root
  std::string name;        // trimmed
  std::string declaration; // the decoded bytes
};

// "<path> <name> <base64_decl>" of every _upsert_b64 verb, whatever its language; its usage
// text names go_func_upsert_b64 for all of them.
base::Result<goFuncUpsertCommand> parseGoFuncUpsertCommand(std::string_view args);

// "<path> <base64_content>": the cleaned relative path and the decoded bytes.
struct writeB64Command {
  std::string path;
  std::string content;
};
base::Result<writeB64Command> parseWriteB64Command(std::string_view rest);

// A file an edit verb changed: its text before (absent when it did not exist) and after.
struct editedFile {
  std::optional<std::string> before;
  std::string after;
};
// The one way an edit verb touches its file: read it (a missing file is an error, unless
// `create`, where the edit gets no text), let the engine turn the text into the new text, and
// write that when it differs. A refusal writes nothing. `shown` is the path as the command gave
// it: read errors name it.
base::Result<editedFile> editFileText(
    const std::filesystem::path& file, std::string_view shown, bool create,
    const std::function<base::Result<std::string>(const std::optional<std::string>& text)>& edit);

// One JSON or YAML verb once its arguments are parsed.
struct runtimeTreeVerb {
  std::string path;    // the file as the command named it
  std::string message; // the summary's text before the path
  // JSON verbs: the path the summary previews ("" for the whole file); YAML verbs: none.
  std::optional<std::string> jsonPreviewPath;
  std::function<base::Result<std::string>(std::string_view text, std::string_view shown)> edit;
};
// Resolves the verb's file beneath `root`, edits it and summarises the write.
base::Result<std::string> runRuntimeTreeVerb(const std::filesystem::path& root,
                                             const runtimeTreeVerb& verb);

// The verbs as the dispatcher runs them: `verb` is the lower-cased verb, `rest` the text after
// it; paths resolve beneath `root` (a real path). JSON: json_set_b64, json_delete,
// json_append_b64, json_insert_b64, json_merge_b64; YAML: yaml_set_b64, yaml_delete,
// yaml_merge_b64; Go: go_import_add, go_import_remove, go_<kind>_upsert_b64; imports:
// <lang>_import_add_b64 and its use/using/require forms, rust_use_remove_b64; declarations:
// <lang>_<kind>_upsert_b64 of the other languages.
base::Result<std::string> executeRuntimeJSONVerb(std::string_view verb, std::string_view rest,
                                                 const std::filesystem::path& root);
base::Result<std::string> executeRuntimeYAMLVerb(std::string_view verb, std::string_view rest,
                                                 const std::filesystem::path& root);
base::Result<std::string> executeRuntimeGoVerb(std::string_view verb, std::string_view rest,
                                               const std::filesystem::path& root);
base::Result<std::string> executeRuntimeImportVerb(std::string_view verb, std::string_view rest,
                                                   const std::filesystem::path& root);
base::Result<std::string> executeRuntimeDeclarationVerb(std::string_view verb,
                                                        std::string_view rest,
                                                        const std::filesystem::path& root);

} // namespace cmd
