#pragma once
// Go's source edits: imports added and removed, declarations (functions, methods, types,
// values) put in or replaced; every result goes through gofmt before it is written.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "edit/kv_edit.h"

namespace edit {

// Refuses an upsert name that is not valid UTF-8: names are spliced into regular expressions,
// which would not compile, so the old declaration would go unfound and be duplicated.
base::Result<void> checkUpsertName(std::string_view name);

// The editing routines work on `file` (resolved beneath the root); `displayPath` is the path
// the action named, shown in messages. An edit that changes nothing returns the content twice
// and writes nothing; on an error nothing has been written.
base::Result<editResult> updateGoImport(const std::filesystem::path& file,
                                        std::string_view displayPath, std::string_view importPath);
base::Result<editResult> removeGoImport(const std::filesystem::path& file,
                                        std::string_view displayPath, std::string_view importPath);
base::Result<editResult> upsertGoFunc(const std::filesystem::path& file,
                                      std::string_view displayPath, std::string_view name,
                                      std::string_view snippet);
base::Result<editResult> upsertGoType(const std::filesystem::path& file,
                                      std::string_view displayPath, std::string_view name,
                                      std::string_view snippet);
// `keyword` is "var" or "const".
base::Result<editResult> upsertGoValueSpec(const std::filesystem::path& file,
                                           std::string_view displayPath, std::string_view name,
                                           std::string_view snippet, std::string_view keyword);

} // namespace edit
