// The continuation prompt after a batch of actions, the observations it is built from, and the
// runtime plan text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/runner/observations.h"

namespace {

// The exact action list every prompt repeats. The tests compare whole prompts, so any change to
// the supported actions must be mirrored here character for character.
const std::string kActions =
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

// This intro follows the iteration header in every prompt. Each observation block is appended
// after "Tool observations:" with a leading newline, so an empty batch ends exactly at that
// heading.
const std::string kIntro =
    "Continue the task using the results of the approved local tool actions below.\n"
    "Do not repeat the same invalid or redundant action. Prefer producing the next concrete "
    "repository change.\n\n" +
    kActions + "\n\nTool observations:";

// Builds an action with only type and command set and the other three fields empty. The parameters
// are taken by value and moved into place.
cmd::Action action(std::string type, std::string command) {
  return cmd::Action{std::move(type), std::move(command), "", "", ""};
}

// At iteration 1 of 4 the header carries the plain "Stop repeating" advice. At 3 of 4, in the next
// test, it switches to the "Budget pressure is high" wording.
TEST(ContinuationPrompt, EmptyBatchEndsWithTheObservationsHeading) {
  EXPECT_EQ(cmd::buildToolObservationInput({}, 1, 4),
            "Runtime continuation: tool execution results. Iteration 1 of 4.\n"
            "Stop repeating failed actions. Prefer the smallest next step that can unblock the "
            "task.\n\n" +
                kIntro);
}

TEST(ContinuationPrompt, OneBlockPerObservation) {
  // A failed run shows its error text under "error:" rather than its output "line one", together
  // with exit code 1.
  cmd::actionExecution failed{cmd::actionExecutionResult{"line one\n", "", "", 1, false},
                              base::Error("exit status 1")};
  // Whitespace-only output trims to nothing and is rendered as "<empty>".
  cmd::actionExecution blank{cmd::actionExecutionResult{"  \n", "", "", 0, false}, std::nullopt};
  // The second field wins over the full text when it is not blank, and it is trimmed: " short " is
  // shown as "short", not "full text".
  cmd::actionExecution compacted{cmd::actionExecutionResult{" full text ", " short ", "", 0, false},
                                 std::nullopt};
  // A timed-out run keeps its exit code -1 and gets an extra "timed_out: true" line before the
  // error.
  cmd::actionExecution timedOut{cmd::actionExecutionResult{"", "", "", -1, true},
                                base::Error("command timed out after 1s")};
  // Blocks are numbered 1 to 6 in batch order. Type and command are trimmed, so " filesystem "
  // renders as "filesystem". The last entry has no result, only an error, and so shows exit code
  // 0.
  std::vector<cmd::actionObservation> batch = {
      cmd::deniedObservation(action("shell", " rm -rf build ")),
      cmd::observeAction(action("shell", "false"), failed),
      cmd::observeAction(action("filesystem", "read empty.txt"), blank),
      cmd::observeAction(action(" filesystem ", "read big.txt"), compacted),
      cmd::observeAction(action("shell", "sleep 9"), timedOut),
      cmd::observeAction(action("scm", "status"), {std::nullopt, base::Error("no client")}),
  };
  // Blocks are separated by one blank line, and the final block has no trailing newline.
  EXPECT_EQ(cmd::buildToolObservationInput(batch, 3, 4),
            "Runtime continuation: tool execution results. Iteration 3 of 4.\n"
            "Budget pressure is high. Avoid broad exploration and prefer the smallest corrective "
            "or verification-focused step.\n\n" +
                kIntro +
                "\n"
                "1. type=shell command=rm -rf build\nexit_code: -1\nerror:\ndenied by user\n\n"
                "2. type=shell command=false\nexit_code: 1\nerror:\nexit status 1\n\n"
                "3. type=filesystem command=read empty.txt\nexit_code: 0\noutput:\n<empty>\n\n"
                "4. type=filesystem command=read big.txt\nexit_code: 0\noutput:\nshort\n\n"
                "5. type=shell command=sleep 9\nexit_code: -1\ntimed_out: true\nerror:\n"
                "command timed out after 1s\n\n"
                "6. type=scm command=status\nexit_code: 0\nerror:\nno client");
}

// An observation built field by field, with ContextOutput left blank, falls back to Output in the
// rendered block.
TEST(ContinuationPrompt, OutputStandsInForABlankContextOutput) {
  cmd::actionObservation obs;
  obs.Action = action("shell", "ls");
  obs.Output = "a.txt\nb.txt";
  std::string prompt = cmd::buildToolObservationInput({obs}, 1, 4);
  // Only the tail is checked because the header is covered above; the full prompt is printed on
  // failure.
  EXPECT_TRUE(prompt.ends_with("1. type=shell command=ls\nexit_code: 0\noutput:\na.txt\nb.txt"))
      << prompt;
}

// A denial gets a fixed error text and exit code -1, with both outputs empty.
TEST(Observations, FieldsFromResultsAndDenials) {
  cmd::actionObservation denied = cmd::deniedObservation(action("shell", "ls"));
  EXPECT_EQ(denied.Error, "denied by user");
  EXPECT_EQ(denied.ExitCode, -1);
  EXPECT_EQ(denied.Output, "");
  EXPECT_EQ(denied.ContextOutput, "");

  cmd::actionObservation ran = cmd::observeAction(
      action("shell", "ls"),
      {cmd::actionExecutionResult{"  out \n", "  ", "", 3, true}, base::Error("exit status 3")});
  // Output is trimmed from "  out \n" to "out". The blank context output "  " falls back to that
  // trimmed output.
  EXPECT_EQ(ran.Output, "out");
  EXPECT_EQ(ran.ContextOutput, "out");
  EXPECT_EQ(ran.Error, "exit status 3");
  // A timed-out result still reports its own exit code 3, not the -1 seen for denials.
  EXPECT_EQ(ran.ExitCode, 3);
  EXPECT_TRUE(ran.TimedOut);
}

TEST(RuntimePlan, Rendering) {
  struct Case {
    std::string name;
    std::string nextPhase;
    std::vector<std::string> plan;
    std::string want;
  };
  // Items are numbered by position, so the blank second item is skipped but "b" keeps number 3. A
  // trimmed next phase comes first on its own line. A blank phase with an empty plan renders as
  // "".
  const std::vector<Case> cases = {
      {"blank items keep their numbers", "", {"a", "  ", "b"}, "1. a\n3. b"},
      {"next phase first",
       " verification ",
       {" run tests "},
       "Runtime next phase: verification\n1. run tests"},
      {"nothing to show", " ", {}, ""},
  };
  for (const Case& c : cases) {
    cmd::runtimeState state;
    state.NextPhase = c.nextPhase;
    state.Plan = c.plan;
    // The case name is streamed so a failing row can be identified.
    EXPECT_EQ(cmd::renderRuntimePlan(&state), c.want) << c.name;
  }
  // A null state is accepted and renders as an empty string.
  EXPECT_EQ(cmd::renderRuntimePlan(nullptr), "");
}

} // namespace
