/*
 * Turns the outcomes of proposed local actions into the text sent back to the service.
 * observeAction and deniedObservation each yield one actionObservation per action.
 * buildToolObservationInput then numbers these beneath a continuation header, fixed instructions
 * and the supported-action list, giving each its exit code, its timeout flag, and either its error
 * or its output. renderRuntimePlan separately formats a runtime state's next phase and plan items.
 */
#include "cmd/runner/observations.h"

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/run/orchestration.h"

namespace cmd {

namespace {

// Appended verbatim to every continuation input, between the instructions and the observations.
constexpr std::string_view kSupportedLocalActions =
    "Supported local actions remain: filesystem "
    "pwd/read/read_range/list/tree/find/search/exists/stat/mkdir/write_b64/append_b64/replace_b64/"
    "insert_b64/replace_range_b64/replace_regex_b64/go_import_add/go_func_upsert_b64/"
    "go_type_upsert_b64/go_method_upsert_b64/go_interface_upsert_b64/go_var_upsert_b64/"
    "go_const_upsert_b64/js_import_add_b64/js_func_upsert_b64/js_class_upsert_b64/"
    "js_const_upsert_b64/ts_type_upsert_b64/ts_interface_upsert_b64/ts_enum_upsert_b64/"
    "py_import_add_b64/py_func_upsert_b64/py_class_upsert_b64/py_dataclass_upsert_b64/"
    "py_method_upsert_b64/py_assign_upsert_b64/ruby_require_add_b64/ruby_class_upsert_b64/"
    "ruby_module_upsert_b64/ruby_method_upsert_b64/perl_use_add_b64/perl_sub_upsert_b64/"
    "perl_package_upsert_b64/lua_require_add_b64/lua_function_upsert_b64/lua_table_upsert_b64/"
    "csharp_using_add_b64/csharp_class_upsert_b64/csharp_interface_upsert_b64/"
    "csharp_enum_upsert_b64/csharp_method_upsert_b64/php_use_add_b64/php_func_upsert_b64/"
    "php_class_upsert_b64/php_trait_upsert_b64/php_method_upsert_b64/java_import_add_b64/"
    "java_class_upsert_b64/java_interface_upsert_b64/java_enum_upsert_b64/"
    "java_method_upsert_b64/scala_import_add_b64/scala_class_upsert_b64/scala_object_upsert_b64/"
    "scala_trait_upsert_b64/scala_def_upsert_b64/kotlin_import_add_b64/kotlin_class_upsert_b64/"
    "kotlin_interface_upsert_b64/kotlin_enum_upsert_b64/kotlin_fun_upsert_b64/"
    "swift_import_add_b64/swift_class_upsert_b64/swift_struct_upsert_b64/swift_enum_upsert_b64/"
    "swift_func_upsert_b64/dart_import_add_b64/dart_class_upsert_b64/dart_enum_upsert_b64/"
    "dart_function_upsert_b64/rust_use_add_b64/rust_fn_upsert_b64/rust_struct_upsert_b64/"
    "rust_trait_upsert_b64/rust_impl_upsert_b64/rust_enum_upsert_b64/rust_const_upsert_b64/"
    "move/copy/json_set_b64/json_merge_b64/json_append_b64/json_insert_b64/json_delete/"
    "env_set_b64/env_delete/ini_set_b64/ini_delete/properties_set_b64/properties_delete/"
    "toml_set_b64/toml_merge_b64/toml_delete/yaml_set_b64/yaml_merge_b64/yaml_delete/"
    "xml_set_b64/xml_merge_b64/xml_delete/delete and shell with optional cwd=/ timeout=/ "
    "prefixes.";

} // namespace

actionObservation observeAction(const cmd::Action& action, const actionExecution& execution) {
  actionObservation obs;
  obs.Action = action;
  // Without a result, both outputs stay empty and ExitCode stays 0, so the rendered observation
  // shows "exit_code: 0".
  if (execution.result) {
    obs.Output = base::trimSpace(execution.result->Output);
    obs.ContextOutput = base::trimSpace(execution.result->ContextOutput);
    // Because blank context output falls back to the plain output, ContextOutput is blank here
    // only when Output is blank too.
    if (obs.ContextOutput.empty())
      obs.ContextOutput = obs.Output;
    obs.ExitCode = execution.result->ExitCode;
    obs.TimedOut = execution.result->TimedOut;
  }
  if (execution.error)
    obs.Error = execution.error->message();
  return obs;
}

actionObservation deniedObservation(const cmd::Action& action) {
  actionObservation obs;
  obs.Action = action;
  obs.Error = kDeniedByUser;
  // The -1 exit code and the fixed error text mark the denial, which renders as "exit_code: -1"
  // followed by an error block.
  obs.ExitCode = -1;
  return obs;
}

std::string buildToolObservationInput(const std::vector<actionObservation>& observations,
                                      int64_t step, int64_t budget) {
  std::string out = buildRuntimeContinuationHeader("tool execution results", step, budget);
  out += "Continue the task using the results of the approved local tool actions below.\n";
  out += "Do not repeat the same invalid or redundant action. Prefer producing the next concrete "
         "repository change.\n\n";
  out += kSupportedLocalActions;
  out += "\n\n";
  out += "Tool observations:\n";
  // Observations are numbered from 1 in input order, so two observations render as "1. type=..."
  // and "2. type=...".
  for (size_t i = 0; i < observations.size(); ++i) {
    const actionObservation& obs = observations[i];
    out += fmt::format("{}. type={} command={}\n", i + 1, base::trimSpace(obs.Action.Type),
                       base::trimSpace(obs.Action.Command));
    out += fmt::format("exit_code: {}\n", obs.ExitCode);
    if (obs.TimedOut)
      out += "timed_out: true\n";
    // An error with any non-space text replaces the output entirely. Otherwise trimmed context
    // output is preferred over output, and "<empty>" marks that neither is present.
    if (!base::trimSpace(obs.Error).empty()) {
      out += "error:\n" + obs.Error + "\n";
    } else if (!base::trimSpace(obs.ContextOutput).empty() ||
               !base::trimSpace(obs.Output).empty()) {
      std::string context = base::trimSpace(obs.ContextOutput);
      out += "output:\n" + (context.empty() ? obs.Output : context) + "\n";
    } else {
      out += "output:\n<empty>\n";
    }
    out += "\n";
  }
  // The trim drops the blank line left after the last observation.
  return base::trimSpace(out);
}

std::string renderRuntimePlan(const runtimeState* state) {
  if (state == nullptr)
    return "";
  std::vector<std::string> lines;
  if (std::string next = base::trimSpace(state->NextPhase); !next.empty())
    lines.push_back("Runtime next phase: " + next);
  // Numbers come from each item's position in Plan, not from its place among the kept lines: items
  // "a", " ", "c" render as "1. a" and "3. c".
  for (size_t i = 0; i < state->Plan.size(); ++i) {
    std::string item = base::trimSpace(state->Plan[i]);
    if (!item.empty())
      lines.push_back(fmt::format("{}. {}", i + 1, item));
  }
  // The next phase comes first, then the plan items, one per line; a state with neither yields "".
  return base::trimSpace(base::join(lines, "\n"));
}

} // namespace cmd
