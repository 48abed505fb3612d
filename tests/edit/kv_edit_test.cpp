// Line-based key-value edits: each case is an input file, one edit and the exact file (or error)
// that results.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/edit_verbs.h"
#include "cmd/runtime/runtime.h"
#include "edit/kv_edit.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace {

using testsupport::TempDir;

enum class Format { Env, Properties, INI, TOML };

struct Case {
  const char* name;
  Format format;
  std::optional<std::string> input; // nullopt: the file does not exist
  std::string key;
  std::string value;
  bool remove;
  std::string want; // the file afterwards, or the error text when wantError
  bool wantError = false;
};

base::Result<std::string> apply(const Case& c) {
  switch (c.format) {
  case Format::Env:
    return edit::updateEnvFile(c.input, "cfg/f", c.key, c.value, c.remove);
  case Format::Properties:
    return edit::updatePropertiesFile(c.input, "cfg/f", c.key, c.value, c.remove);
  case Format::INI:
    return edit::updateINIFile(c.input, "cfg/f", c.key, c.value, c.remove);
  case Format::TOML:
    return edit::updateTOMLFile(c.input, "cfg/f", c.key, c.value, c.remove);
  }
  return base::fail("unreachable");
}

TEST(KeyValueEdit, Table) {
  using F = Format;
  const Case cases[] = {
      {"env duplicates all replaced", F::Env, "A=1\nAPI_URL=a\n# c\nAPI_URL=b\n", "API_URL", "x",
       false, "A=1\nAPI_URL=x\n# c\nAPI_URL=x\n"},
      {"env duplicates all deleted", F::Env, "API_URL=a\nB=2\nAPI_URL=b\n", "API_URL", "", true,
       "B=2\n"},
      {"env export does not match", F::Env, "export API_URL=x\n", "API_URL", "y", false,
       "export API_URL=x\nAPI_URL=y\n"},
      {"env indented with blanks", F::Env, "  PORT = 80\n", "PORT", "81", false, "PORT=81\n"},
      {"env commented key ignored", F::Env, "#PORT=1\n", "PORT", "2", false, "#PORT=1\nPORT=2\n"},
      {"env missing file created", F::Env, std::nullopt, "K", "v", false, "K=v\n"},
      {"env missing file delete", F::Env, std::nullopt, "K", "", true,
       "env key K not found in cfg/f", true},
      {"env only newlines", F::Env, "\n\n\n", "K", "v", false, "\nK=v\n"},
      {"env delete only line", F::Env, "K=v\n", "K", "", true, ""},
      {"env crlf kept on every line", F::Env, "A=1\r\nB=2\r\n", "B", "3", false, "A=1\r\nB=3\r\n"},
      {"env byte-order mark and missing final line feed kept", F::Env,
       "\xEF\xBB\xBF"
       "A=1",
       "A", "2", false,
       "\xEF\xBB\xBF"
       "A=2"},
      {"ini crlf on a new section", F::INI, "[a]\r\nx=1\r\n", "db.host", "h", false,
       "[a]\r\nx=1\r\n\r\n[db]\r\nhost=h\r\n"},
      {"env value verbatim", F::Env, "", "K", "a b\"c", false, "K=a b\"c\n"},
      {"properties colon and bang", F::Properties, "!K=c\nK: old\nname=x:y\n", "K", "new", false,
       "!K=c\nK=new\nname=x:y\n"},
      {"properties delete not found", F::Properties, "a=1\n", "b", "", true,
       "properties key b not found in cfg/f", true},
      {"ini before next section", F::INI, "[db]\nport=1\n\n[cache]\nsize=2\n", "db.host", "h",
       false, "[db]\nport=1\nhost=h\n\n[cache]\nsize=2\n"},
      {"ini new section appended", F::INI, "[web]\nport=1\n", "db.host", "h", false,
       "[web]\nport=1\n\n[db]\nhost=h\n"},
      {"ini no section replaces everywhere", F::INI, "[a]\nhost=1\n[b]\nhost=2\n", "host", "h",
       false, "[a]\nhost=h\n[b]\nhost=h\n"},
      {"ini no section appended at end", F::INI, "[a]\nx=1\n[b]\ny=2\n", "host", "h", false,
       "[a]\nx=1\n[b]\ny=2\nhost=h\n"},
      {"ini last section gets key at end", F::INI, "[a]\nx=1\n[db]\ny=2\n", "db.host", "h", false,
       "[a]\nx=1\n[db]\ny=2\nhost=h\n"},
      {"ini delete other section only", F::INI, "[db]\nhost=1\n[web]\nport=80\n", "db.port", "",
       true, "ini key db.port not found in cfg/f", true},
      {"ini colon matches, semicolon comment not", F::INI, ";port:1\nport : 80\n", "port", "81",
       false, ";port:1\nport=81\n"},
      {"ini invalid key path", F::INI, "", "db.", "v", false, "invalid ini key path \"db.\"", true},
      {"ini delete in section", F::INI, "[db]\nhost=1\nport=2\n", "db.host", "", true,
       "[db]\nport=2\n"},
      {"toml number bare", F::TOML, "[tool.black]\ntarget = \"py3\"\n", "tool.black.line-length",
       "100", false, "[tool.black]\ntarget = \"py3\"\nline-length = 100\n"},
      {"toml word quoted", F::TOML, "[tool.black]\nline-length = 88\n", "tool.black.line-length",
       "fast", false, "[tool.black]\nline-length = \"fast\"\n"},
      {"toml blanks become empty string", F::TOML, "[t]\nk = 1\n", "t.k", "   ", false,
       "[t]\nk = \"\"\n"},
      {"toml inner quote escaped", F::TOML, "", "k", "say \"hi\" now", false,
       "k = \"say \\\"hi\\\" now\"\n"},
      {"toml unterminated single quote quoted", F::TOML, "", "k", "'open", false,
       "k = \"'open\"\n"},
      {"toml header with comment before next", F::TOML, "[a]\nx = 1\n# about b\n[b]\n", "a.y",
       "true", false, "[a]\nx = 1\ny = true\n# about b\n[b]\n"},
      {"toml invalid key path", F::TOML, "", "db.", "v", false, "invalid toml key path \"db.\"",
       true},
      {"toml delete not found", F::TOML, "[a]\n", "a.b", "", true,
       "toml key a.b not found in cfg/f", true},
      {"toml trailing comment kept", F::TOML, "[package]\nversion = \"15.3.0\"  #:version\n",
       "package.version", "\"16.0.0\"", false, "[package]\nversion = \"16.0.0\"  #:version\n"},
      {"toml comment after a multi-line array kept", F::TOML,
       "deps = [\n  \"a\", # first\n] # pinned\n", "deps", "[\"b\"]", false,
       "deps = [\"b\"] # pinned\n"},
      {"toml hash inside a string is no comment", F::TOML, "url = \"http://x/#top\"\n", "url",
       "\"y\"", false, "url = \"y\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = apply(c);
    if (c.wantError) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(*res, c.want);
  }
}

// Values over several lines belong to their key: an INI key's deeper-indented lines (tox,
// setup.cfg) and a properties line ending in a backslash. A set replaces the whole value and a
// delete removes it, so no line of the old value is left to be read as part of another key.
TEST(KeyValueEdit, ContinuationLinesBelongToTheirKey) {
  const std::string tox = R"([tox]
envlist = py{310,311,312}

[testenv]
description = run the tests
deps =
    pytest>=8
    pytest-cov
extras =
    security

    socks
commands =
    pytest {posargs:tests}
    coverage report
setenv =
    PYTHONPATH = {toxinidir}

[testenv:lint]
skip_install = true
commands = ruff check .
)";
  const std::string props = R"(# Messages
app.name=Billing
app.welcome=Welcome to the billing service, \
    where invoices are made \
    and paid.
app.footer=Made with care
path.windows=C:\\tools\\
path.after=x
)";
  const auto replace = [](std::string text, std::string_view from, std::string_view to) {
    return base::replaceAll(text, from, to);
  };
  const Case cases[] = {
      {"ini delete removes the whole value", Format::INI, tox, "testenv.extras", "", true,
       replace(tox, "extras =\n    security\n\n    socks\n", "")},
      {"ini set replaces the whole value", Format::INI, tox, "testenv.commands", "pytest -x", false,
       replace(tox, "commands =\n    pytest {posargs:tests}\n    coverage report\n",
               "commands=pytest -x\n")},
      {"ini a continuation line is no key", Format::INI, tox, "testenv.PYTHONPATH", "", true,
       "ini key testenv.PYTHONPATH not found in cfg/f", true},
      {"ini one-line value in the next section", Format::INI, tox, "testenv:lint.commands",
       "ruff format --check .", false,
       replace(tox, "commands = ruff check .", "commands=ruff format --check .")},
      {"properties delete removes the continued lines", Format::Properties, props, "app.welcome",
       "", true,
       replace(props,
               "app.welcome=Welcome to the billing service, \\\n    where invoices are made "
               "\\\n    and paid.\n",
               "")},
      {"properties set replaces the continued lines", Format::Properties, props, "app.welcome",
       "Hello", false,
       replace(props,
               "app.welcome=Welcome to the billing service, \\\n    where invoices are made "
               "\\\n    and paid.\n",
               "app.welcome=Hello\n")},
      {"properties an escaped backslash does not continue", Format::Properties, props, "path.after",
       "y", false, replace(props, "path.after=x", "path.after=y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = apply(c);
    if (c.wantError) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(*res, c.want);
  }
}

TEST(KeyValueEdit, FormatTOMLValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"8080", "8080"},
      {"-1.5", "-1.5"},
      {"1e3", "1e3"},
      {"1_000", "1_000"},
      {"nan", "nan"},
      {"-inf", "-inf"},
      {"true", "true"},
      {"\"already\"", "\"already\""},
      {"1__0", "\"1__0\""},
      {"_1", "\"_1\""},
      {"1e999", "\"1e999\""},
      {"0x10", "\"0x10\""},
      {"2024-01-31", "\"2024-01-31\""},
      {"[1, 2]", "[1, 2]"},
      {"{ version = \"1\", features = [\"derive\"] }",
       "{ version = \"1\", features = [\"derive\"] }"},
      {"[1, 2", "\"[1, 2\""},
      {"[1]\nx = 2", "\"[1]\\nx = 2\""},
      {"yes", "\"yes\""},
      {"True", "\"True\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      // Only escapes TOML defines: BEL, VT and DEL use \u, invalid bytes become U+FFFD.
      {"a\ab\vc\x7f", "\"a\\u0007b\\u000bc\\u007f\""},
      {"x\xffy", "\"x\xef\xbf\xbdy\""},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"caf\u00e9", "\"caf\u00e9\""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(edit::formatTOMLValue(in), want) << in;
}

TEST(KeyValueEdit, MergeTOML) {
  const std::string before = "[tool]\nname = \"x\"\n";
  auto obj = nlohmann::json::parse(
      R"({"server": {"port": 8080, "debug": true, "ratio": 0.5, "big": 1e21}, "tool": {"v": "8080"}, "empty": {}})");
  auto res = edit::mergeTOML(before, "p.toml", obj);
  // A string stays a string; a number beyond 64-bit integers is a float.
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const std::string want = "[tool]\nname = \"x\"\nv = \"8080\"\n\n[server]\n"
                           "big = 1e+21\ndebug = true\nport = 8080\nratio = 0.5\n";
  EXPECT_EQ(*res, want);

  const std::pair<const char*, const char*> faults[] = {
      {R"({"a": 1, "tags": ["a"]})", "merge object contains unsupported non-scalar value at tags"},
      {R"({"s": {"n": null}})", "merge object contains unsupported non-scalar value at s.n"},
      {R"({" ": 1})", "merge object contains empty key"},
  };
  for (const auto& [json, msg] : faults) {
    auto bad = edit::mergeTOML(want, "p.toml", nlohmann::json::parse(json));
    ASSERT_FALSE(bad.has_value()) << json;
    EXPECT_EQ(bad.error().message(), msg);
  }
}

// Top-level TOML keys live before the first table header, and every value written bare is a
// complete TOML value; each file that results is read back by a TOML parser.
TEST(KeyValueEdit, TOMLTopLevelKeysAndValuesThroughTheDispatcher) {
  struct Row {
    const char* name;
    std::optional<std::string> input;
    std::string command; // "<verb> c.toml " is put in front; values are base64-encoded here
    std::string want;    // the file afterwards, or the error text when wantError
    bool wantError = false;
  };
  auto set = [](std::string_view key, std::string_view value) {
    return "toml_set_b64 c.toml " + std::string(key) + " " + base::base64Encode(value);
  };
  auto merge = [](std::string_view json) {
    return "toml_merge_b64 c.toml " + base::base64Encode(json);
  };
  const std::string server = "\n[server]\nport = 1\ndebug = false\n";
  const Row rows[] = {
      {"set goes after the last top-level key", "name = \"x\"\n" + server, set("debug", "true"),
       "name = \"x\"\ndebug = true\n" + server},
      {"set replaces the top-level key only", "name = \"a\"\n[pkg]\nname = \"b\"\n",
       set("name", "c"), "name = \"c\"\n[pkg]\nname = \"b\"\n"},
      {"no top-level key: directly before the first header", "# settings\n\n[server]\nport = 1\n",
       set("debug", "true"), "# settings\n\ndebug = true\n[server]\nport = 1\n"},
      {"no header: at the end", "a = 1\n# end\n", set("debug", "true"),
       "a = 1\n# end\ndebug = true\n"},
      {"after a value over several lines", "deps = [\n  \"a\",\n]\n\n[tool]\nx = 1\n",
       set("debug", "true"), "deps = [\n  \"a\",\n]\ndebug = true\n\n[tool]\nx = 1\n"},
      {"an array-of-tables header counts", "[[bin]]\nname = \"a\"\n", set("edition", "2021"),
       "edition = 2021\n[[bin]]\nname = \"a\"\n"},
      {"a key in a table only is not top-level", "x = 1\n" + server, "toml_delete c.toml debug",
       "toml key debug not found in c.toml", true},
      {"delete removes the top-level key only", "debug = true\n" + server,
       "toml_delete c.toml debug", server},
      {"merge: top-level keys before the first header, table keys in their table",
       "name = \"x\"\n" + server + "\n[db]\nhost = \"h\"\n",
       merge(R"({"debug": true, "server": {"port": 8080}, "zone": "eu"})"),
       "name = \"x\"\ndebug = true\nzone = \"eu\"\n\n[server]\nport = 8080\ndebug = false\n\n"
       "[db]\nhost = \"h\"\n"},
      {"merge: top-level key of a file without one", "[server]\nport = 1\n",
       merge(R"({"debug": "yes"})"), "debug = \"yes\"\n[server]\nport = 1\n"},
      // Values: only complete TOML strings, booleans, integers and floats stay bare.
      {"unterminated literal string", std::nullopt, set("k", "'x"), "k = \"'x\"\n"},
      {"Infinity", std::nullopt, set("k", "Infinity"), "k = \"Infinity\"\n"},
      {"NaN", std::nullopt, set("k", "-NaN"), "k = \"-NaN\"\n"},
      {"hexadecimal float", std::nullopt, set("k", "0x1p3"), "k = \"0x1p3\"\n"},
      {"no digit before the point", std::nullopt, set("k", ".5"), "k = \".5\"\n"},
      {"no digit after the point", std::nullopt, set("k", "5."), "k = \"5.\"\n"},
      {"leading zero", std::nullopt, set("k", "02134"), "k = \"02134\"\n"},
      {"integer beyond 64 bits", std::nullopt, set("k", "9223372036854775808"),
       "k = \"9223372036854775808\"\n"},
      {"text after a string", std::nullopt, set("k", "\"a\" # c"), "k = \"\\\"a\\\" # c\"\n"},
      {"unknown escape", std::nullopt, set("k", "\"a\\q\""), "k = \"\\\"a\\\\q\\\"\"\n"},
      {"bare: literal string", std::nullopt, set("k", "'C:\\dir'"), "k = 'C:\\dir'\n"},
      {"bare: basic string with escapes", std::nullopt, set("k", "\"a\\tb\\u00e9\""),
       "k = \"a\\tb\\u00e9\"\n"},
      {"bare: multi-line string", std::nullopt, set("k", "\"\"\"one\ntwo\"\"\""),
       "k = \"\"\"one\ntwo\"\"\"\n"},
      {"bare: numbers", std::nullopt, set("k", "-0.5e-3"), "k = -0.5e-3\n"},
      {"merge: strings stay strings, numbers numbers", std::nullopt,
       merge(R"({"a": "1_000", "b": 1.5, "c": 9223372036854775807, "d": 1e21, "e": "true"})"),
       "a = \"1_000\"\nb = 1.5\nc = 9223372036854775807\nd = 1e+21\ne = \"true\"\n"},
  };
  TempDir dir;
  auto root = std::filesystem::canonical(dir.path());
  std::vector<std::string> written;
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    dir.remove("c.toml");
    if (c.input)
      dir.write("c.toml", *c.input);
    auto res = cmd::executeFilesystemActionRaw(c.command, root);
    if (c.wantError) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.want);
      EXPECT_EQ(dir.tryRead("c.toml"), c.input);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(dir.read("c.toml"), c.want);
    written.push_back(c.want);
  }
  // Every file the table wrote is valid TOML.
  for (size_t i = 0; i < written.size(); ++i)
    dir.write("parsed/" + std::to_string(i) + ".toml", written[i]);
  auto check = platform::runProcess({"python3", "-c",
                                     "import glob, sys, tomllib\n"
                                     "for p in sorted(glob.glob(sys.argv[1] + '/*.toml')):\n"
                                     "    try: tomllib.load(open(p, 'rb'))\n"
                                     "    except Exception as e: print(p, e)\n",
                                     (dir / "parsed").string()});
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_EQ(check->out, "");
  EXPECT_EQ(check->exitCode, 0);
}

// Cut from a pyproject.toml and a Cargo.toml: values over several lines are replaced and removed
// whole, arrays and inline tables stay TOML, a merge writes strings as strings and numbers as
// numbers. Every result is read back by Python's TOML reader; an edit whose result would not
// parse, or of a file that does not, fails and leaves the file byte for byte.
TEST(KeyValueEdit, TOMLRealFiles) {
  const std::string pyproject = R"([project]
name = "acme-api"
version = "0.3.1"
description = """
Billing API.
[not a table]
"""
dependencies = [
    "fastapi>=0.110",
    "uvicorn[standard]>=0.29",  # the ASGI server]
]

[tool.ruff]
line-length = 100
)";
  const std::string cargo = R"([package]
name = "acme-cli"
version = "0.1.0"
edition = "2021"

[dependencies]
serde = { version = "1", features = ["derive"] }
anyhow = "1"
)";
  struct Row {
    const char* name;
    std::string file, content, command;
    std::string want; // the file afterwards, or the error
    bool wantError = false;
  };
  auto set = [](std::string_view file, std::string_view key, std::string_view value) {
    return "toml_set_b64 " + std::string(file) + " " + std::string(key) + " " +
           base::base64Encode(value);
  };
  auto merge = [](std::string_view file, std::string_view json) {
    return "toml_merge_b64 " + std::string(file) + " " + base::base64Encode(json);
  };
  const auto py = [&](std::string_view from, std::string_view to) {
    return base::replaceAll(pyproject, from, to);
  };
  const std::string deps =
      "dependencies = [\n    \"fastapi>=0.110\",\n    \"uvicorn[standard]>=0.29\",  # the ASGI "
      "server]\n]\n";
  const Row rows[] = {
      {"set replaces an array over several lines", "pyproject.toml", pyproject,
       set("pyproject.toml", "project.dependencies", R"(["fastapi>=0.111", "uvicorn>=0.30"])"),
       py(deps, "dependencies = [\"fastapi>=0.111\", \"uvicorn>=0.30\"]\n")},
      {"delete removes it whole", "pyproject.toml", pyproject,
       "toml_delete pyproject.toml project.dependencies", py(deps, "")},
      {"a string over several lines", "pyproject.toml", pyproject,
       set("pyproject.toml", "project.description", "Billing and invoices."),
       py("\"\"\"\nBilling API.\n[not a table]\n\"\"\"", "\"Billing and invoices.\"")},
      {"a key after it lands in its table", "pyproject.toml", pyproject,
       set("pyproject.toml", "project.license", R"({ text = "MIT" })"),
       py("]\n\n[tool", "]\nlicense = { text = \"MIT\" }\n\n[tool")},
      {"an array value stays an array", "pyproject.toml", pyproject,
       set("pyproject.toml", "tool.ruff.lint.ignore", R"(["E501"])"),
       pyproject + "\n[tool.ruff.lint]\nignore = [\"E501\"]\n"},
      {"merge: a version string stays a string", "Cargo.toml", cargo,
       merge("Cargo.toml",
             R"({"dependencies": {"tokio": "1.38"}, "profile": {"release": {"opt-level": 3}}})"),
       cargo + "tokio = \"1.38\"\n\n[profile.release]\nopt-level = 3\n"},
      {"a result that would not parse is refused", "Cargo.toml", cargo,
       merge("Cargo.toml", R"({"dependencies": {"anyhow": "1.0.86", "serde": {"version": "2"}}})"),
       "toml edit would leave Cargo.toml invalid: Error while parsing table header: cannot "
       "redefine existing table 'dependencies.serde' at line 10",
       true},
      {"a file that does not parse is refused", "Cargo.toml", "[package\nname = \"x\"\n",
       set("Cargo.toml", "package.name", "y"), "invalid toml file Cargo.toml", true},
  };
  TempDir dir;
  auto root = std::filesystem::canonical(dir.path());
  int checked = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dir.write(r.file, r.content);
    auto res = cmd::executeFilesystemActionRaw(r.command, root);
    if (r.wantError) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), r.want);
      EXPECT_EQ(dir.read(r.file), r.content);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(dir.read(r.file), r.want);
    dir.write("parsed/" + std::to_string(checked++) + ".toml", dir.read(r.file));
  }
  auto check = platform::runProcess({"python3", "-c",
                                     "import glob, sys, tomllib\n"
                                     "for p in sorted(glob.glob(sys.argv[1] + '/*.toml')):\n"
                                     "    tomllib.load(open(p, 'rb'))\n",
                                     (dir / "parsed").string()});
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_EQ(check->exitCode, 0) << check->err;
}

TEST(KeyValueEdit, ArgumentParsers) {
  auto v = base::base64Encode("a\nb");
  auto set = cmd::parseEnvSetCommand("  .env  KEY " + v + " extra");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->path, ".env");
  EXPECT_EQ(set->key, "KEY");
  EXPECT_EQ(set->value, "a\nb");

  const std::pair<const char*, const char*> setErrors[] = {
      {".env KEY", "env_set_b64 requires: env_set_b64 <path> <key> <value_base64>"},
      {"../x KEY dg==", "path \"../x\" escapes the current workspace"},
      {".env A=B dg==", "invalid env key \"A=B\""},
      {".env KEY dg", "invalid value base64 content"},
  };
  for (const auto& [args, msg] : setErrors) {
    auto r = cmd::parseEnvSetCommand(args);
    ASSERT_FALSE(r.has_value()) << args;
    EXPECT_EQ(r.error().message(), msg);
  }
  auto del = cmd::parseEnvDeleteCommand("sub/../.env KEY");
  ASSERT_TRUE(del.has_value()) << del.error().message();
  EXPECT_EQ(del->path, ".env");
  EXPECT_EQ(del->key, "KEY");
  const std::pair<const char*, const char*> delErrors[] = {
      {".env", "env_delete requires: env_delete <path> <key>"},
      {"/etc/x K", "path \"/etc/x\" escapes the current workspace"},
      {".env K=", "invalid env key \"K=\""},
  };
  for (const auto& [args, msg] : delErrors) {
    auto r = cmd::parseEnvDeleteCommand(args);
    ASSERT_FALSE(r.has_value()) << args;
    EXPECT_EQ(r.error().message(), msg);
  }
}

// The verbs reach the routines through the dispatcher with their own messages.
TEST(KeyValueEdit, Verbs) {
  TempDir dir;
  auto root = std::filesystem::canonical(dir.path());
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"env_set_b64 .env K " + base::base64Encode("v"), "updated env key K in: .env", ".env"},
      {"ini_set_b64 conf/a.ini db.host " + base::base64Encode("h"),
       "updated ini key db.host in: conf/a.ini", "conf/a.ini"},
      {"xml_set_b64 p.xml r.@id " + base::base64Encode("7"), "updated xml path r.@id in: p.xml",
       "p.xml"},
      {"env_delete .env K", "deleted env key K in: .env", ".env"},
      {"toml_delete p.toml", "env_delete requires: env_delete <path> <key>", ""},
  };
  dir.write("p.xml", "<r/>");
  for (const auto& [command, prefix, file] : cases) {
    auto res = cmd::executeFilesystemActionRaw(command, root);
    std::string text = res ? *res : res.error().message();
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << command;
    if (!file.empty()) {
      EXPECT_TRUE(dir.exists(file)) << command;
    }
  }
  EXPECT_EQ(dir.read(".env"), "");
  EXPECT_EQ(dir.read("conf/a.ini"), "[db]\nhost=h\n");
}

} // namespace
