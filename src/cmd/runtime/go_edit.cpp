#include "cmd/runtime/go_edit.h"

#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"

namespace cmd {

base::Result<goFuncUpsertCommand> parseGoFuncUpsertCommand(std::string_view args) {
  auto f = base::fields(base::trimSpace(args));
  if (f.size() < 3)
    return base::fail("go_func_upsert_b64 requires: go_func_upsert_b64 <path> <func_name> "
                      "<base64_func_decl>");
  TRY_ASSIGN(auto path, normalizeRuntimePath(f[0]));
  auto decoded = base::base64Decode(f[2]);
  if (!decoded)
    return base::fail("invalid base64 function content");
  return goFuncUpsertCommand{std::move(path), base::trimSpace(f[1]), std::move(*decoded)};
}

base::Result<std::string> executeRuntimeGoVerb(std::string_view verb, std::string_view,
                                               const std::filesystem::path&) {
  return base::fail("filesystem command " + base::goQuote(verb) + " is not available yet");
}

} // namespace cmd
