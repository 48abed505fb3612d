// JSON edits: argument parsers, set/delete/append/insert/merge on the tree, the file layout and
// numbers that survive an edit of another key unchanged.
#include "cmd/runtime/edit_verbs.h"
#include "edit/json_edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace {

using testsupport::TempDir;

// Decodes test JSON. A bad literal records a non-fatal failure and yields a default value, so the
// row still runs and fails on its own expectation instead of aborting the table.
edit::jsonValue val(std::string_view json) {
  auto v = edit::decodeJSONValue(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : edit::jsonValue{};
}

// Command arguments carry JSON values and objects base64-encoded, so the verb lines in these tests
// pass them through this helper.
std::string b64(std::string_view s) {
  return base::base64Encode(s);
}

// Selects which edit entry point the table loop dispatches a row to.
enum class Op { Set, Delete, Append, Insert, Merge };

// One row of the edit table; fields not used by a row's operation stay at their defaults.
struct EditCase {
  std::string name;
  std::string file;
  Op op;
  std::string path;
  std::string value; // JSON; for Merge the object ("null" for the literal)
  // Read only by Insert rows, as the target position in the array; 0 is also the index that may
  // create a missing array.
  int64_t index = 0;
  std::string want; // the new file, or the error text
  bool wantError = false;
};

// Each row runs one edit on in-memory text under the display name "cfg/x.json", which is also the
// name error messages use. Expected output is the whole new file: two-space indentation, one
// member per line, no final line break. Error rows compare the exact message text.
TEST(JSONEdit, EditTable) {
  const std::vector<EditCase> cases = {
      {"set creates objects", "{}", Op::Set, "a.b", "1", 0, "{\n  \"a\": {\n    \"b\": 1\n  }\n}"},
      {"set list index past end", R"({"list":[1,2,3]})", Op::Set, "list.5", "9", 0,
       "json array index \"5\" is invalid", true},
      {"set replaces element", R"({"list":[1,2,3]})", Op::Set, "list.1", "\"x\"", 0,
       "{\n  \"list\": [\n    1,\n    \"x\",\n    3\n  ]\n}"},
      {"set through a string", R"({"a":"s"})", Op::Set, "a.b", "1", 0,
       "json path b traverses non-container value", true},
      {"delete missing parent", R"({"q":1})", Op::Delete, "x.y", "", 0, "json path x.y not found",
       true},
      {"delete missing leaf", R"({"x":{}})", Op::Delete, "x.y", "", 0, "json path y not found",
       true},
      {"delete only element", R"({"items":[1]})", Op::Delete, "items.0", "", 0,
       "{\n  \"items\": []\n}"},
      {"append creates array", "{}", Op::Append, "tags", "\"t\"", 0,
       "{\n  \"tags\": [\n    \"t\"\n  ]\n}"},
      {"append through array", R"({"items":[{}]})", Op::Append, "items.0.tags", "1", 0,
       "json path 0.tags traverses non-object value", true},
      {"append onto null", R"({"a":null})", Op::Append, "a", "1", 0, "json path a is not an array",
       true},
      {"insert at length appends", R"({"a":[1,2]})", Op::Insert, "a", "3", 2,
       "{\n  \"a\": [\n    1,\n    2,\n    3\n  ]\n}"},
      {"insert at front", R"({"a":[1]})", Op::Insert, "a", "0", 0,
       "{\n  \"a\": [\n    0,\n    1\n  ]\n}"},
      {"insert past length", R"({"a":[1,2]})", Op::Insert, "a", "3", 3,
       "json array index 3 is out of range", true},
      {"insert 0 creates", "{}", Op::Insert, "a", "1", 0, "{\n  \"a\": [\n    1\n  ]\n}"},
      {"insert 1 on missing", "{}", Op::Insert, "a", "1", 1, "json array index 1 is out of range",
       true},
      {"merge deep", R"({"a":{"c":2},"d":3})", Op::Merge, "", R"({"a":{"b":1}})", 0,
       "{\n  \"a\": {\n    \"c\": 2,\n    \"b\": 1\n  },\n  \"d\": 3\n}"},
      {"merge null stored", R"({"a":1})", Op::Merge, "", R"({"a":null})", 0, "{\n  \"a\": null\n}"},
      {"merge scalar over object", R"({"a":{"x":1}})", Op::Merge, "", R"({"a":5})", 0,
       "{\n  \"a\": 5\n}"},
      {"merge replaces arrays", R"({"a":[1,2]})", Op::Merge, "", R"({"a":[3]})", 0,
       "{\n  \"a\": [\n    3\n  ]\n}"},
      {"merge literal null keeps order and indentation", "{\n    \"b\": 1,   \"a\": [ ]\n}",
       Op::Merge, "", "null", 0, "{\n    \"b\": 1,\n    \"a\": []\n}"},
      {"angle brackets kept", "{}", Op::Set, "s", R"("<a> & b")", 0, "{\n  \"s\": \"<a> & b\"\n}"},
      {"top-level array refused", "[1]", Op::Set, "a", "1", 0, "invalid json file cfg/x.json",
       true},
      {"syntax error refused", "{", Op::Delete, "a", "", 0, "invalid json file cfg/x.json", true},
      {"number out of range refused", R"({"a":1e400})", Op::Delete, "b", "", 0,
       "invalid json file cfg/x.json", true},
      {"the longest existing key with dots first", R"({"a.b":{"c":1},"a":{"b":{"c":2}}})", Op::Set,
       "a.b.c", "3", 0,
       "{\n  \"a.b\": {\n    \"c\": 3\n  },\n  \"a\": {\n    \"b\": {\n      \"c\": 2\n    }\n  "
       "}\n}"},
      {"a key with dots, deleted", R"({"exports":{"./a.js":"x","./b":"y"}})", Op::Delete,
       "exports../a.js", "", 0, "{\n  \"exports\": {\n    \"./b\": \"y\"\n  }\n}"},
      {"a key with dots, appended to", R"({"x.y":[1]})", Op::Append, "x.y", "2", 0,
       "{\n  \"x.y\": [\n    1,\n    2\n  ]\n}"},
      {"a new key after a doubled dot refused", R"({"exports":{".":"./i.js"}})", Op::Set,
       "exports../middleware", R"("./m.js")", 0, "empty key in json path exports../middleware",
       true},
      {"a trailing dot refused", R"({"a":{}})", Op::Set, "a.", "1", 0, "empty key in json path a.",
       true},
      {"an existing empty key is still a key", R"({"":{"b":1}})", Op::Set, ".b", "2", 0,
       "{\n  \"\": {\n    \"b\": 2\n  }\n}"},
      {"line ends and byte-order mark kept", "\xEF\xBB\xBF{\r\n  \"a\": \"x\\ny\"\r\n}\r\n",
       Op::Set, "b", "2", 0, "\xEF\xBB\xBF{\r\n  \"a\": \"x\\ny\",\r\n  \"b\": 2\r\n}\r\n"},
      {"comments refused", R"({
  "compilerOptions": {
    /* Language and Environment */
    "target": "es2016", // the emitted JavaScript
    "strict": true,
  }
}
)",
       Op::Set, "compilerOptions.strict", "false", 0,
       "cfg/x.json holds comments (JSON with comments is not edited; use a text edit)", true},
      {"a slash in a string is no comment", R"({"u":"http://x/*"})", Op::Set, "v", "1", 0,
       "{\n  \"u\": \"http://x/*\",\n  \"v\": 1\n}"},
  };
  // SCOPED_TRACE tags any failure with the row name. An ASSERT failure inside the loop still ends
  // the whole test, not just the row.
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got;
    switch (c.op) {
    case Op::Set:
      // The final false asks updateJSON to set the value at the path; the Delete branch passes
      // true and an empty value.
      got = edit::updateJSON(c.file, "cfg/x.json", c.path, val(c.value), false);
      break;
    case Op::Delete:
      got = edit::updateJSON(c.file, "cfg/x.json", c.path, {}, true);
      break;
    case Op::Append:
      got = edit::appendJSONArray(c.file, "cfg/x.json", c.path, val(c.value));
      break;
    case Op::Insert:
      got = edit::insertJSONArray(c.file, "cfg/x.json", c.path, c.index, val(c.value));
      break;
    case Op::Merge: {
      // Merge goes through the command parser rather than val(), so the literal "null" is decoded
      // exactly as a json_merge_b64 command would decode it. The parsed path, "cfg/x.json", is
      // then handed to mergeJSON.
      auto parsed = cmd::parseJSONMergeCommand("cfg/x.json " + b64(c.value));
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      got = edit::mergeJSON(c.file, parsed->path, parsed->object);
      break;
    }
    }
    // Error rows stop here, so a wrong success is caught by the ASSERT and the file content is
    // never compared.
    if (c.wantError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    // Success rows compare the full rewritten text, which covers the kept byte-order mark, CRLF
    // line ends and key order as well as the value.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A package.json as npm writes it: conditional exports whose order Node reads, two-space
// indentation, a final line break. Each edit changes only what it names; every result is read
// back by Node, and the edited package still loads its CommonJS build through require.
TEST(JSONEdit, RealFilesChangeOnlyTheEditedValue) {
  // Raw string with two-space indentation and a final line break; the rows below expect both kept.
  const std::string pkg = R"({
  "name": "@acme/config",
  "version": "2.3.1",
  "type": "module",
  "exports": {
    ".": {
      "types": "./dist/index.d.ts",
      "require": "./dist/index.cjs",
      "import": "./dist/index.mjs",
      "default": "./dist/index.mjs"
    },
    "./middleware": "./dist/middleware.mjs",
    "./package.json": "./package.json"
  },
  "files": [
    "dist"
  ],
  "scripts": {
    "build": "tsup src/index.ts --format cjs,esm --dts",
    "test": "vitest run"
  },
  "dependencies": {
    "zod": "^3.23.8",
    "yaml": "^2.4.2"
  },
  "devDependencies": {
    "tsup": "^8.0.2"
  }
}
)";
  // composer.json-style: four spaces, no final line break; a minified file takes two spaces.
  const std::string composer = "{\n    \"require\": {\n        \"php\": \">=8.1\"\n    },\n"
                               "    \"name\": \"acme/billing\"\n}";
  // command is a whole verb line as executeFilesystemActionRaw receives it. want is the exact file
  // content afterwards.
  struct Row {
    std::string name, file, content, command;
    std::string want; // the file afterwards
  };
  // Builds each expected package.json by textual substitution on the original, so any byte changed
  // outside the substituted text fails the comparison.
  const auto replace = [&](std::string_view from, std::string_view to) {
    return base::replaceAll(pkg, from, to);
  };
  // For example, "set a new key goes last" expects a comma added after the old last script and
  // "lint" placed at the same four-space depth before the closing brace.
  const std::vector<Row> rows = {
      {"set a value", "package.json", pkg, "json_set_b64 package.json version " + b64(R"("2.4.0")"),
       replace("\"version\": \"2.3.1\"", "\"version\": \"2.4.0\"")},
      {"set a new key goes last", "package.json", pkg,
       "json_set_b64 package.json scripts.lint " + b64(R"("eslint .")"),
       replace("\"test\": \"vitest run\"\n",
               "\"test\": \"vitest run\",\n    \"lint\": \"eslint .\"\n")},
      {"a key with dots", "package.json", pkg,
       "json_set_b64 package.json exports../middleware " + b64(R"("./dist/middleware.js")"),
       replace("dist/middleware.mjs", "dist/middleware.js")},
      {"delete a dependency", "package.json", pkg, "json_delete package.json dependencies.zod",
       replace("    \"zod\": \"^3.23.8\",\n", "")},
      {"append to an array", "package.json", pkg,
       "json_append_b64 package.json files " + b64(R"("README.md")"),
       replace("\"dist\"\n", "\"dist\",\n    \"README.md\"\n")},
      {"merge keeps the order", "package.json", pkg,
       "json_merge_b64 package.json " +
           b64(R"({"devDependencies":{"vitest":"^1.6.0"},"exports":{".":{"types":"./dist/index.d.cts"}}})"),
       base::replaceAll(
           replace("\"tsup\": \"^8.0.2\"\n", "\"tsup\": \"^8.0.2\",\n    \"vitest\": \"^1.6.0\"\n"),
           "index.d.ts", "index.d.cts")},
      {"four spaces, no final line break", "composer.json", composer,
       "json_set_b64 composer.json require.ext-json " + b64(R"("*")"),
       "{\n    \"require\": {\n        \"php\": \">=8.1\",\n        \"ext-json\": \"*\"\n    },\n"
       "    \"name\": \"acme/billing\"\n}"},
      {"other layouts are rewritten one member per line", "min.json",
       "{\"b\":[1,2],\"a\":\"caf\\u00e9 \\\"x\\\"\"}\n", "json_set_b64 min.json c " + b64("true"),
       "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": \"café \\\"x\\\"\",\n  \"c\": true\n}\n"},
  };
  // The temporary directory serves as the workspace for every row.
  TempDir dir;
  // Verb commands resolve their relative paths against this root and refuse paths outside it.
  const auto root = std::filesystem::canonical(dir.path());
  // Collects copies of every edited file so that one Node process can parse them all at the end.
  std::vector<std::string> checked;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row writes its starting content afresh, so no row sees another row's edit.
    dir.write(r.file, r.content);
    auto got = cmd::executeFilesystemActionRaw(r.command, root);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(dir.read(r.file), r.want);
    // The copy is named by the current count (parsed/0.json, parsed/1.json, …), so names never
    // collide. dir.write returns the written path, which is stored as a string.
    checked.push_back(
        dir.write("parsed/" + std::to_string(checked.size()) + ".json", dir.read(r.file)).string());
  }
  // With -e, process.argv[0] is the node binary, so slice(1) yields exactly the appended file
  // paths. Any file JSON.parse rejects throws and makes the exit code non-zero.
  std::vector<std::string> node = {
      "node", "-e",
      "for (const p of process.argv.slice(1)) JSON.parse(require('fs').readFileSync(p, 'utf8'))"};
  node.insert(node.end(), checked.begin(), checked.end());
  // Requires a node executable that runProcess can find.
  auto parsed = platform::runProcess(node);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->exitCode, 0) << parsed->err;

  // The edited package, installed: require still resolves its CommonJS build.
  dir.remove("package.json");
  // The unedited package is installed under node_modules so that require('@acme/config') resolves
  // it from the workspace root.
  dir.write("node_modules/@acme/config/package.json", pkg);
  dir.write("node_modules/@acme/config/dist/index.cjs", "module.exports = 'cjs';\n");
  dir.write("node_modules/@acme/config/dist/index.mjs", "export default 'esm';\n");
  // Only the version changes. The exports object must keep "require" before "import", because Node
  // picks the first matching condition.
  ASSERT_TRUE(cmd::executeFilesystemActionRaw(
      "json_set_b64 node_modules/@acme/config/package.json version " + b64(R"("2.4.0")"), root));
  // Running Node in the root makes the bare specifier resolve through root/node_modules.
  platform::ProcessOptions inPackage;
  inPackage.dir = root;
  auto loaded =
      platform::runProcess({"node", "-e", "console.log(require('@acme/config'))"}, inPackage);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // "cjs" proves the require condition still maps to dist/index.cjs after the edit.
  EXPECT_EQ(loaded->out, "cjs\n") << loaded->err;
}

// Numbers already in the file are written back with their original text, while numbers from the
// new value are printed in short form.
TEST(JSONEdit, UntouchedNumbersKeepTheirTextAndNewOnesAreShort) {
  TempDir dir;
  // The 0600 mode is set here so that the end of the test can check the rewrite keeps it.
  const auto file =
      dir.write("n.json", R"({"big":12345678901234567890,"f":1.50,"e":1E3,"huge":1e300})", 0600);
  // editFileText reads the file and passes its text to the callback, then writes what the callback
  // returns. Dereferencing text is fine here because the file was just written.
  auto got = cmd::editFileText(file, "n.json", false, [](const std::optional<std::string>& text) {
    return edit::updateJSON(*text, "n.json", "v",
                            val("[1.0, 1e3, 1e21, 1e-7, 0.5, "
                                "123456789012345678901234]"),
                            false);
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The returned after text must equal what actually landed on disk.
  EXPECT_EQ(dir.read("n.json"), got->after);
  // Worked values: 1.0 becomes 1, 1e3 becomes 1000, 1e21 becomes 1e+21, 1e-7 and 0.5 stay as
  // written, and the 24-digit integer keeps every digit. The untouched 1.50, 1E3 and the 20-digit
  // "big" keep their source spelling.
  EXPECT_EQ(got->after, "{\n  \"big\": 12345678901234567890,\n  \"f\": 1.50,\n  \"e\": 1E3,\n"
                        "  \"huge\": 1e300,\n  \"v\": [\n    1,\n    1000,\n    1e+21,\n"
                        "    1e-7,\n    0.5,\n    123456789012345678901234\n  ]\n}");
  // Zero-initialised buffer for ::stat.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared, masking off the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u); // the file keeps its mode
}

// A missing file is reported as a read error under its display name. Neither the edit callback nor
// any write happens.
TEST(JSONEdit, MissingFileIsTheReadErrorAndNotCreated) {
  TempDir dir;
  // The callback fails the test if it is ever invoked, proving editFileText stops before the edit
  // step.
  auto got = cmd::editFileText(dir / "no.json", "no.json", false,
                               [](const std::optional<std::string>&) -> base::Result<std::string> {
                                 ADD_FAILURE() << "the edit ran without a file";
                                 return std::string("{}");
                               });
  ASSERT_FALSE(got.has_value());
  // The message uses the display name "no.json", not the full temporary path.
  EXPECT_EQ(got.error().message(), "open no.json: no such file or directory");
  // The error path must not leave an empty or default file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "no.json"));
}

// Each case fails one check. The order of checks is argument count, then workspace path, then
// index, then base64, then JSON. For example, "a.json a x %%" reports the bad index, not the bad
// base64.
TEST(JSONEdit, ParserErrorsInOrder) {
  struct Case {
    std::string which; // set, delete, merge, insert
    std::string args;
    std::string want;
  };
  // A valid encoded value, so that cases reach the checks after the value.
  const std::string one = b64("1");
  const std::vector<Case> cases = {
      {"set", "a.json a", "json_set_b64 requires: json_set_b64 <path> <json_path> <value_base64>"},
      {"set", "/etc/x a " + one, "path \"/etc/x\" escapes the current workspace"},
      {"set", "a.json a AAA", "invalid value base64 content"},
      {"set", "a.json a " + b64("1 2"), "invalid json value"},
      {"delete", "a.json", "json_delete requires: json_delete <path> <json_path>"},
      {"merge", "a.json", "json_merge_b64 requires: json_merge_b64 <path> <object_base64>"},
      {"merge", "a.json %%", "invalid object base64 content"},
      {"merge", "a.json " + b64("[1]"), "invalid json object"},
      {"insert", "a.json a 1",
       "json_insert_b64 requires: json_insert_b64 <path> <json_path> <index> <value_base64>"},
      {"insert", "a.json a -1 " + one, "invalid json array index \"-1\""},
      {"insert", "a.json a 99999999999999999999 " + one,
       "invalid json array index \"99999999999999999999\""},
      {"insert", "a.json a x %%", "invalid json array index \"x\""},
      {"insert", "a.json a 0 %%", "invalid value base64 content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Holds the parser error of whichever verb the case names; it stays empty if parsing succeeds.
    std::optional<base::Error> err;
    if (c.which == "set") {
      if (auto r = cmd::parseJSONSetCommand(c.args); !r)
        err = r.error();
    } else if (c.which == "delete") {
      if (auto r = cmd::parseJSONDeleteCommand(c.args); !r)
        err = r.error();
    } else if (c.which == "merge") {
      if (auto r = cmd::parseJSONMergeCommand(c.args); !r)
        err = r.error();
    } else if (auto r = cmd::parseJSONInsertCommand(c.args); !r) {
      err = r.error();
    }
    // Every case must be rejected by its parser.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.want);
  }

  // Leading and doubled spaces are skipped, "./a/../b.json" normalises to "b.json", and the
  // trailing "more" token is accepted without error.
  auto set = cmd::parseJSONSetCommand("  ./a/../b.json  x.y " + b64(R"({"k":[true]})") + " more");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->path, "b.json");
  EXPECT_EQ(set->jsonPath, "x.y");
  EXPECT_TRUE(set->value.isObject());
  // A leading plus sign is accepted in the index and parses as 2.
  auto ins = cmd::parseJSONInsertCommand("b.json x +2 " + one);
  ASSERT_TRUE(ins.has_value());
  EXPECT_EQ(ins->index, 2);
}

// Each verb's success message begins with a fixed phrase and the normalised relative path;
// "./cfg/x.json" is reported as "cfg/x.json".
TEST(JSONEdit, VerbMessagesNameThePathsAsGiven) {
  TempDir dir;
  dir.write("cfg/x.json", R"({"a":{"b":1},"l":[]})");
  const auto root = std::filesystem::canonical(dir.path());
  const std::string one = b64("1");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"json_set_b64 ./cfg/x.json a.c " + one, "updated json path a.c in: cfg/x.json"},
      {"json_append_b64 cfg/x.json l " + one, "appended json value at l in: cfg/x.json"},
      {"json_insert_b64 cfg/x.json l 0 " + one, "inserted json value at l[0] in: cfg/x.json"},
      {"json_delete cfg/x.json a.b", "deleted json path a.b in: cfg/x.json"},
      {"json_merge_b64 cfg/x.json " + b64("{}"), "merged json object into: cfg/x.json"},
  };
  for (const auto& [command, want] : cases) {
    // Splits the verb from its arguments. The argument string keeps its leading space, which the
    // parsers tolerate, as the "  ./a/../b.json" case above shows.
    const size_t space = command.find(' ');
    auto got = cmd::executeRuntimeJSONVerb(command.substr(0, space), command.substr(space), root);
    ASSERT_TRUE(got.has_value()) << command << ": " << got.error().message();
    // Only the prefix is compared, so anything the verb appends after the message is not checked
    // here.
    EXPECT_EQ(got->substr(0, want.size()), want);
  }
  // A path that climbs out of the root is refused before any file is read, and the message quotes
  // the path as given.
  auto escape = cmd::executeRuntimeJSONVerb("json_delete", "../x.json a", root);
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().message(), "path \"../x.json\" escapes the current workspace");
}

} // namespace
