#pragma once
// go_import_add, go_import_remove and the go_*_upsert_b64 verbs, as the dispatcher runs them,
// and the argument parser every <lang>_<kind>_upsert_b64 verb shares.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/runtime/kv_edit.h"

namespace cmd {

struct goFuncUpsertCommand {
  std::string path;        // cleaned, relative to the root
  std::string name;        // trimmed
  std::string declaration; // the decoded bytes
};

// "<path> <name> <base64_decl>" of every _upsert_b64 verb, whatever its language; its usage
// text names go_func_upsert_b64 for all of them.
base::Result<goFuncUpsertCommand> parseGoFuncUpsertCommand(std::string_view args);

// Refuses an upsert name that is not valid UTF-8: names are spliced into regular expressions,
// which would not compile, so the old declaration would go unfound and be duplicated.
base::Result<void> checkRuntimeUpsertName(std::string_view name);

// The editing routines work on `file` (resolved beneath the root); `displayPath` is the path
// the action named, shown in messages. An edit that changes nothing returns the content twice
// and writes nothing; on an error nothing has been written.
base::Result<runtimeEditResult> updateRuntimeGoImport(const std::filesystem::path& file,
                                                      std::string_view displayPath,
                                                      std::string_view importPath);
base::Result<runtimeEditResult> removeRuntimeGoImport(const std::filesystem::path& file,
                                                      std::string_view displayPath,
                                                      std::string_view importPath);
base::Result<runtimeEditResult> upsertRuntimeGoFunc(const std::filesystem::path& file,
                                                    std::string_view displayPath,
                                                    std::string_view name,
                                                    std::string_view snippet);
base::Result<runtimeEditResult> upsertRuntimeGoType(const std::filesystem::path& file,
                                                    std::string_view displayPath,
                                                    std::string_view name,
                                                    std::string_view snippet);
// `keyword` is "var" or "const".
base::Result<runtimeEditResult>
upsertRuntimeGoValueSpec(const std::filesystem::path& file, std::string_view displayPath,
                         std::string_view name, std::string_view snippet, std::string_view keyword);

// `verb` is the lower-cased verb, `rest` the text after it; paths resolve beneath `root` (a
// real path). Answers the verb's write summary.
base::Result<std::string> executeRuntimeGoVerb(std::string_view verb, std::string_view rest,
                                               const std::filesystem::path& root);

} // namespace cmd
