// The filesystem command language: dispatch, parsers, basic verbs, line edits and search.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "cmd/run/intent.h"
#include "cmd/runtime/fs_verbs.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox.h"
#include "platform/process.h"
#include "support/aws_pairs.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string b64(std::string_view s) {
  return base::base64Encode(s);
}

struct FsFixture : ::testing::Test {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  base::Result<std::string> run(const std::string& command) {
    return cmd::executeFilesystemActionRaw(command, root);
  }
  std::string ok(const std::string& command) {
    auto got = run(command);
    EXPECT_TRUE(got.has_value()) << command << ": " << got.error().message();
    return got.value_or("");
  }
  std::string err(const std::string& command) {
    auto got = run(command);
    EXPECT_FALSE(got.has_value()) << command << " succeeded: " << got.value_or("");
    return got ? "" : got.error().message();
  }
};

TEST_F(FsFixture, ParserAndDispatchErrors) {
  dir.write("a.txt", "x\n");
  struct Case {
    std::string command, want;
  };
  const std::vector<Case> cases = {
      {"   ", "empty filesystem command"},
      {"FROB x", R"(unsupported filesystem command "frob")"},
      {"read", "path is required"},
      {"read ../x", R"(path "../x" escapes the current workspace)"},
      {"exists ../x", R"(path "../x" escapes the current workspace)"},
      {"write_b64 a.txt", "write_b64 requires: write_b64 <path> <base64_content>"},
      {"write_b64 n.txt aGk", "invalid base64 content"},
      {"replace_b64 a.txt eA== !", "invalid new base64 content"},
      {"copy a.txt", "move requires: move <src_path> <dst_path>"},
      {"move a.txt", "move requires: move <src_path> <dst_path>"},
      {"insert_b64 a.txt 0 eA==", R"(invalid line number "0")"},
      {"insert_b64 a.txt 3.0 eA==", R"(invalid line number "3.0")"},
      {"replace_range_b64 a.txt 5 4 eA==", R"(invalid end line "4")"},
      {"read_range a.txt x 2", R"(invalid start line "x")"},
      {"read_range a.txt 1", "read_range requires: read_range <path> <start_line> <end_line>"},
      {"search", "search requires a pattern"},
      {"find   ", "find requires a search term or path fragment"},
      {"replace_b64 a.txt " + b64("zz") + " " + b64("y"), "replace target not found in a.txt"},
      {"replace_regex_b64 a.txt " + b64("(") + " " + b64("y"),
       "invalid regex pattern: missing ): ("},
      {"replace_regex_b64 a.txt " + b64("q") + " " + b64("y"), "regex pattern not found in a.txt"},
      {"delete a/..", "RemoveAll .: invalid argument"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(err(c.command), c.want) << c.command;
  EXPECT_FALSE(fs::exists(dir / "n.txt"));
  EXPECT_EQ(dir.read("a.txt"), "x\n");
}

TEST_F(FsFixture, ReadingVerbs) {
  dir.write("docs/My Notes.md", "hello\n");
  dir.write("Makefile", "m");
  dir.write("app.js", "a");
  dir.write("node_modules/readme.js", "x");
  dir.write("docs/README.md", "r");
  EXPECT_EQ(ok("  READ  docs/My Notes.md "), "hello");
  EXPECT_EQ(ok("pwd and more words"), root.string());
  EXPECT_EQ(ok("ls"), "Makefile\napp.js\ndocs/\nnode_modules/");
  EXPECT_EQ(ok("list ."), ok("ls"));
  EXPECT_EQ(ok("find readme"), "docs/README.md");
  EXPECT_EQ(ok("exists nope"), "false");
  EXPECT_EQ(ok("exists docs"), "true");
  std::string st = ok("stat docs");
  EXPECT_TRUE(base::hasPrefix(st, "path: docs\ntype: dir\nsize: ")) << st;
  EXPECT_TRUE(base::hasSuffix(st, "Z")) << st;
  EXPECT_EQ(ok("tree docs"), "docs/\nMy Notes.md\nREADME.md");
  EXPECT_TRUE(base::hasPrefix(err("read docs"), "read ")); // the system's error
}

TEST_F(FsFixture, FindStopsAtAHundred) {
  for (int i = 0; i < 150; ++i)
    dir.write("f/match" + std::to_string(i), "");
  std::string got = ok("find MATCH");
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 99);
}

TEST_F(FsFixture, ChangingVerbs) {
  EXPECT_EQ(ok("write_b64 new/dir/a.txt " + b64("one\ntwo\n") + " ignored"),
            "wrote file: new/dir/a.txt (8 bytes)\npreview:\n1:one\n2:two");
  EXPECT_EQ(ok("append_b64 new/dir/a.txt " + b64("three\n")),
            "appended file: new/dir/a.txt (6 bytes)\nchanged_lines: 3-3\npreview:\n2:two\n3:three");
  EXPECT_EQ(ok("replace_b64 new/dir/a.txt " + b64("t") + " " + b64("T")),
            "replaced content in: new/dir/a.txt\nchanged_lines: 2-2\npreview:\n1:one\n2:Two\n"
            "3:three");
  EXPECT_EQ(ok("mkdir a/b/c"), "created directory: a/b/c");
  EXPECT_EQ(ok("mkdir a/b/c"), "created directory: a/b/c");
  EXPECT_EQ(ok("move new/dir/a.txt moved/b.txt"),
            "moved file: new/dir/a.txt -> moved/b.txt\npreview:\n1:one\n2:Two\n3:three");
  EXPECT_EQ(ok("move a other"), "moved directory: a -> other");
  dir.write("src/x.txt", "x");
  dir.write("backup/keep.txt", "k");
  dir.write("backup/x.txt", "old");
  EXPECT_EQ(ok("copy src backup"), "copied directory: src -> backup");
  EXPECT_EQ(dir.read("backup/x.txt"), "x");
  EXPECT_EQ(dir.read("backup/keep.txt"), "k");
  EXPECT_EQ(err("copy src src/inner"), "copy destination is inside the source");
  EXPECT_FALSE(fs::exists(dir / "src/inner"));
  EXPECT_EQ(ok("delete other"), "deleted path: other");
  EXPECT_EQ(ok("delete other"), "deleted path: other");
  EXPECT_FALSE(fs::exists(dir / "other"));
}

// A file copied onto itself, however the two paths name it, is refused before anything is
// touched; moved onto itself it stays as it was.
TEST_F(FsFixture, CopyAndMoveOntoItself) {
  struct Case {
    std::string command;
    std::string want; // the result, or the error when wantError
    bool wantError = true;
  };
  const std::string same = "copy source and destination are the same file: ";
  const std::vector<Case> cases = {
      {"copy kv.txt kv.txt", same + "kv.txt"},
      {"copy ./kv.txt sub/../kv.txt", same + "kv.txt"},
      {"copy link.txt kv.txt", same + "link.txt"},
      {"copy kv.txt link.txt", same + "kv.txt"},
      {"copy hard.txt kv.txt", same + "hard.txt"},
      {"copy src src", same + "src"},
      {"copy src srclink", same + "src"},
      // A hard link inside the destination tree is the source file itself.
      {"copy src backup", same + "src/x.txt"},
      {"move kv.txt kv.txt", "moved file: kv.txt -> kv.txt\npreview:\n1:k=v", false},
      {"move link.txt kv.txt", "moved file: link.txt -> kv.txt\npreview:\n1:k=v", false},
      {"move hard.txt kv.txt", "moved file: hard.txt -> kv.txt\npreview:\n1:k=v", false},
      {"move src srclink", "moved directory: src -> srclink", false},
  };
  dir.write("kv.txt", "k=v\n");
  fs::create_symlink("kv.txt", dir / "link.txt");
  fs::create_hard_link(dir / "kv.txt", dir / "hard.txt");
  dir.write("src/x.txt", "x\n");
  fs::create_directory_symlink("src", dir / "srclink");
  fs::create_directories(dir / "backup");
  fs::create_hard_link(dir / "src/x.txt", dir / "backup/x.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.wantError ? err(c.command) : ok(c.command), c.want);
    EXPECT_EQ(dir.read("kv.txt"), "k=v\n");
    EXPECT_EQ(dir.read("src/x.txt"), "x\n");
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_TRUE(fs::is_symlink(dir / "srclink"));
  }
  EXPECT_FALSE(fs::exists(dir / "sub"));
  EXPECT_FALSE(fs::exists(dir / "src/src"));
  EXPECT_TRUE(fs::exists(dir / "hard.txt"));
}

// The system's errors name the path as the command gave it, its reason in lower case, never
// the folder the action runs in.
TEST_F(FsFixture, SystemErrorsNameTheGivenPath) {
  dir.write("a.txt", "x\n");
  dir.write("docs/r.md", "r\n");
  const std::pair<std::string, std::string> cases[] = {
      {"stat missing", "stat missing: no such file or directory"},
      {"read missing.json", "open missing.json: no such file or directory"},
      {"read docs", "read docs: is a directory"},
      {"list a.txt", "open a.txt: not a directory"},
      {"list docs/none", "open docs/none: no such file or directory"},
      {"mkdir a.txt/sub", "mkdir a.txt: not a directory"},
      {"write_b64 a.txt/b " + b64("x"), "mkdir a.txt: not a directory"},
      {"insert_b64 missing.txt 1 eA==", "open missing.txt: no such file or directory"},
      {"replace_b64 ./docs/../none.txt eA== eQ==", "open none.txt: no such file or directory"},
      {"move missing.txt b.txt", "rename missing.txt b.txt: no such file or directory"},
      {"copy missing.txt b.txt", "stat missing.txt: no such file or directory"},
      {"py_import_add_b64 none.py " + b64("import os"), "open none.py: no such file or directory"},
      {"env_set_b64 a.txt/.env K " + b64("v"), "open a.txt/.env: not a directory"},
  };
  for (const auto& [command, want] : cases)
    EXPECT_EQ(err(command), want) << command;
  // An absolute path is refused as it was given.
  EXPECT_EQ(err("read " + (root / "a.txt").string()),
            "path " + base::goQuote((root / "a.txt").string()) + " escapes the current workspace");
  EXPECT_EQ(dir.read("a.txt"), "x\n");
}

TEST_F(FsFixture, LinksOutOfTheRootAreRefused) {
  TempDir outside;
  outside.write("secret.txt", "s");
  fs::create_directory_symlink(outside.path(), dir / "out");
  fs::create_symlink(outside / "secret.txt", dir / "leak");
  for (std::string_view c : {"read leak", "read out/secret.txt", "write_b64 out/x.txt eA==",
                             "delete out/secret.txt", "copy leak copy.txt", "exists leak"})
    EXPECT_TRUE(base::contains(err(std::string(c)), "escapes the current workspace")) << c;
  EXPECT_EQ(ok("find secret"), "");
  EXPECT_EQ(ok("search s"), "");
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
}

TEST_F(FsFixture, LineEditsAndSearch) {
  dir.write("f.txt", "a\nb\n");
  EXPECT_EQ(ok("read_range f.txt 1 10"), "1:a\n2:b\n3:");
  EXPECT_EQ(err("read_range f.txt 4 4"), "start line 4 is beyond file length 3");
  dir.write("g.txt", "1\n2");
  EXPECT_EQ(ok("insert_b64 g.txt +3 " + b64("x\n")),
            "inserted content in: g.txt at line 3\nchanged_lines: 3-3\npreview:\n2:2\n3:x");
  EXPECT_EQ(dir.read("g.txt"), "1\n2\nx");
  EXPECT_EQ(err("insert_b64 g.txt 5 " + b64("y")), "line 5 is beyond end of file g.txt");
  dir.write("h.txt", "1\n2\n3\n4\n5\n");
  ok("replace_range_b64 h.txt 2 3 " + b64("a\nb\n"));
  EXPECT_EQ(dir.read("h.txt"), "1\na\nb\n4\n5\n");
  // Empty content has no base64 field, so only the routine itself can delete a range.
  ASSERT_TRUE(cmd::replaceRuntimeFileRange(root, "h.txt", 1, 5, "").has_value());
  EXPECT_EQ(dir.read("h.txt"), "\n");
  dir.write("r.txt", "a=b c=d\n");
  ok("replace_regex_b64 r.txt " + b64(R"((\w+)=(\w+))") + " " + b64("$2=$1"));
  EXPECT_EQ(dir.read("r.txt"), "b=a d=c\n");
  ok("replace_regex_b64 r.txt " + b64(R"((\w)=)") + " " + b64("$1x${1}$$"));
  EXPECT_EQ(dir.read("r.txt"), "b$a d$c\n");
  EXPECT_EQ(err("replace_regex_b64 r.txt " + b64("(b)") + " " + b64("$1")),
            "regex pattern not found in r.txt");

  dir.write("s/one.txt", "  Alpha here  \nnothing\nALPHA again\n");
  dir.write("s/vendor/v.txt", "alpha");
  dir.write("s/.venv/pyvenv.cfg", "home = /usr/bin\n"); // a virtualenv, whatever git says
  dir.write("s/.venv/lib/site.py", "alpha");
  dir.write("build/b.txt", "alpha");
  EXPECT_EQ(ok("search alpha s"), "s/one.txt:1:Alpha here\ns/one.txt:3:ALPHA again");
  EXPECT_EQ(ok("search alpha s/.venv"), "");
  EXPECT_EQ(ok("search alpha build"), "");
  std::string many;
  for (int i = 0; i < 150; ++i)
    many += "hit\n";
  dir.write("m.txt", many);
  std::string hits = ok("search hit m.txt");
  EXPECT_EQ(std::count(hits.begin(), hits.end(), '\n'), 99);
}

// The reading verbs hold a piece of a file at a time: `read` and `read_range` stop at the output
// cap, a binary file is refused after its first piece, and the search passes over a file over
// 64 MiB as over one it cannot read.
TEST_F(FsFixture, LargeFilesAreReadAsStreams) {
  const auto peak = [] {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<long>(usage.ru_maxrss) * 1024;
  };
  const long before = peak();
  // A disk image: one line of text, then 1 GiB of zeros.
  fs::resize_file(dir.write("disk.img", "disk label\n"), uintmax_t{1} << 30);
  // A log whose hit straddles the end of the first MiB (the piece the verbs read).
  std::string log;
  int64_t lines = 0;
  while (log.size() + 40 < (size_t{1} << 20))
    log += "filler line " + std::to_string(++lines) + "\n";
  const std::string hitLine = std::string((size_t{1} << 20) - log.size() - 9, '-') + "found needle";
  log += hitLine + "\nend\n";
  dir.write("app.log", log);
  fs::resize_file(dir.write("huge.log", "needle in a huge log\n"), uintmax_t{65} << 20);

  const std::string cut = "\n...[truncated]";
  struct Case {
    std::string command, want;
  };
  for (const char* command : {"read disk.img", "read_range disk.img 1 1"})
    EXPECT_EQ(err(command), "disk.img is binary; its content is not sent") << command;
  const std::vector<Case> cases = {
      {"read_range app.log " + std::to_string(lines + 1) + " " + std::to_string(lines + 9),
       std::to_string(lines + 1) + ":" + hitLine + "\n" + std::to_string(lines + 2) + ":end\n" +
           std::to_string(lines + 3) + ":"},
      {"search needle", "app.log:" + std::to_string(lines + 1) + ":" + hitLine},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(ok(tc.command), tc.want) << tc.command;
  EXPECT_LT(peak() - before, long{256} << 20) << "a file was held whole";
}

// A folder named like a build output is searched and found unless git ignores it; vendor and
// node_modules never are.
TEST_F(FsFixture, SearchAndFindEnterOutputNamedFoldersGitTracks) {
  platform::ProcessOptions o;
  o.dir = root;
  ASSERT_TRUE(platform::runProcess({"git", "init", "-q", "."}, o));
  dir.write(".gitignore", "/dist/\n");
  dir.write("src/build/needle.py", "needle = 1\n");
  dir.write("dist/needle.js", "needle\n");
  dir.write("vendor/needle.go", "needle\n");
  EXPECT_EQ(ok("search needle"), "src/build/needle.py:1:needle = 1");
  EXPECT_EQ(ok("search needle src/build"), "src/build/needle.py:1:needle = 1");
  EXPECT_EQ(ok("search needle dist"), "");
  EXPECT_EQ(ok("find needle"), "src/build/needle.py");
}

// search and find fold letters beyond ASCII.
TEST_F(FsFixture, CaseInsensitiveBeyondASCII) {
  dir.write("notes/de.txt", "Kein \u00c4rger hier\nnichts\n");
  dir.write("notes/fr.txt", "L'\u00c9COLE est ferm\u00e9e\n");
  dir.write("docs/\u00dcbung.md", "x\n");
  const std::pair<std::string, std::string> rows[] = {
      {"search \u00e4rger", "notes/de.txt:1:Kein \u00c4rger hier"},
      {"search \u00e9cole notes", "notes/fr.txt:1:L'\u00c9COLE est ferm\u00e9e"},
      {"find \u00fcbung", "docs/\u00dcbung.md"},
  };
  for (const auto& [command, want] : rows)
    EXPECT_EQ(ok(command), want) << command;
}

// One list of command forms serves the run client and the dispatcher: every announced verb is
// known to the dispatcher, so none is refused as unsupported.
TEST_F(FsFixture, EveryAnnouncedFormIsAccepted) {
  const auto& forms = cmd::localRuntimeCapabilities();
  ASSERT_EQ(forms.size(), 111u);
  EXPECT_EQ(forms.front(), "filesystem pwd");
  EXPECT_EQ(forms.back(), "shell [cwd=<path>] [timeout=<duration>] -- <command>");
  for (size_t i = 0; i + 1 < forms.size(); ++i) {
    std::string verb = base::fields(forms[i])[1];
    auto got = run(verb + " zz.txt");
    if (!got) {
      EXPECT_FALSE(base::hasPrefix(got.error().message(), "unsupported filesystem command"))
          << forms[i];
    }
  }
  EXPECT_FALSE(base::hasPrefix(err("py_enum_upsert_b64 a.py"), "unsupported"));
}

} // namespace

// The structured edits reach their files through the dispatcher; a literal null merges nothing.
TEST_F(FsFixture, StructuredEditsDispatch) {
  dir.write("cfg.json", "{\"a\": 1}\n");
  dir.write("cfg.yaml", "a: 1\n");
  dir.write("cfg.toml", "[server]\nport = 80\n");
  dir.write("cfg.xml", "<cfg><port>80</port></cfg>\n");
  struct Case {
    std::string command, file, wantMessage, wantContent;
  };
  const std::vector<Case> cases = {
      {"json_set_b64 cfg.json b " + b64("2"), "cfg.json", "cfg.json", "\"b\": 2"},
      {"yaml_set_b64 cfg.yaml b " + b64("2"), "cfg.yaml", "cfg.yaml", "b: 2"},
      {"toml_merge_b64 cfg.toml " + b64(R"({"server":{"port":8080}})"), "cfg.toml",
       "merged toml object into: cfg.toml", "port = 8080"},
      {"xml_merge_b64 cfg.xml " + b64(R"({"port":8080,"@v":"1"})"), "cfg.xml",
       "merged xml object into: cfg.xml", "<port>8080</port>"},
      {"toml_merge_b64 cfg.toml " + b64("null"), "cfg.toml", "merged toml object into: cfg.toml",
       "port = 8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string out = ok(c.command);
    EXPECT_NE(out.find(c.wantMessage), std::string::npos) << out;
    EXPECT_NE(dir.read(c.file).find(c.wantContent), std::string::npos) << dir.read(c.file);
  }
  EXPECT_EQ(err("toml_merge_b64 cfg.toml " + b64(R"({"a":[1]})")),
            "merge object contains unsupported non-scalar value at a");
}

namespace {

std::string utf16le(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (const char c : text)
    out += std::string{c, '\0'};
  return out;
}

// A key saved as UTF-16 (PowerShell's `>`) and a secret access key as deployment files write it
// are refused by every verb that sends content; UTF-16 text without a key is read as it is.
TEST_F(FsFixture, KeysInUTF16AndDeploymentFilesAreNeverShown) {
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\r\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\r\n";
  const std::string secret = "Zq8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4";
  dir.write("keys/deploy.txt", utf16le(pem));
  dir.write("notes.txt", utf16le("needle in UTF-16\r\n"));
  dir.write("k8s/deploy.yaml",
            "env:\n  - name: AWS_SECRET_ACCESS_KEY\n    value: " + secret + "\n  - name: needle\n");
  dir.write("ecs/task.json",
            "{\"environment\": [{\"name\": \"AWS_SECRET_ACCESS_KEY\", \"value\": \"" + secret +
                "\"}], \"needle\": 1}\n");
  dir.write("creds.csv",
            "Access key ID,Secret access key\nAKIA2OGYBAH6TQNPXY7F," + secret + "\nneedle\n");
  dir.write("Dockerfile", "FROM alpine\nENV AWS_SECRET_ACCESS_KEY " + secret + "\n# needle\n");
  // A key encoded as UTF-16 twice, and access key pairs with their halves apart.
  dir.write("keys/twice.txt", utf16le(utf16le(pem)));
  std::vector<std::string> paths = {"keys/deploy.txt", "keys/twice.txt", "k8s/deploy.yaml",
                                    "ecs/task.json",   "creds.csv",      "Dockerfile"};
  for (const auto& layout : testsupport::awsPairLayouts()) {
    dir.write(layout.path,
              testsupport::awsPairFile(layout, testsupport::kAwsKeyId, secret) + "# needle\n");
    paths.push_back(layout.path);
  }
  // A private key without its header on the line after a public key's.
  dir.write("keys.txt", testsupport::headerlessKeysFile() + "# needle\n");
  paths.push_back("keys.txt");
  for (const std::string& path : paths) {
    const std::string want = path + " may hold secrets; its content is not sent";
    EXPECT_EQ(err("read " + path), want);
    EXPECT_EQ(err("read_range " + path + " 1 1"), want);
    EXPECT_EQ(ok("search needle " + path), "") << path;
  }
  EXPECT_EQ(ok("read notes.txt"), utf16le("needle in UTF-16\r\n"));
}

// A range is judged as it is read: a key past what the whole-file judgment reads (lowered here
// from its 64 MiB) is refused, and a range before it is sent.
TEST_F(FsFixture, ARangeIsJudgedBeyondTheJudgedStart) {
  std::string log;
  int64_t lines = 0;
  while (log.size() < (size_t{3} << 20))
    log += "request " + std::to_string(++lines) + " served in 3 ms\n";
  dir.write("app.log",
            log + "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                  "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n");
  const uintmax_t judged = uintmax_t{1} << 20;
  auto range = [&](int64_t start, int64_t end) {
    return cmd::readRuntimeFileRange(root, "app.log", start, end, judged);
  };
  auto key = range(lines + 1, lines + 2);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "app.log may hold secrets; its content is not sent");
  auto early = range(1, 1);
  ASSERT_TRUE(early.has_value()) << early.error().message();
  EXPECT_EQ(*early, "1:request 1 served in 3 ms");
  // With the whole file judged, the early range is refused too.
  EXPECT_FALSE(cmd::readRuntimeFileRange(root, "app.log", 1, 1).has_value());
}

// No verb sends the lines of a file that may hold secrets, named as it is or reached through a
// link; its name may still be found and listed.
TEST_F(FsFixture, SecretFilesAreNeverShown) {
  dir.write(".env", "DB_PASSWORD=hunter2\nAPI_TOKEN=abc\n");
  dir.write(".aws/credentials", "[default]\naws_secret_access_key = PASSWORD-aws\n");
  const std::string keyBody =
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n";
  dir.write("keys/renamed.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + keyBody + "PASSWORD\n");
  // A key far below what a read shows is judged too: the file is judged whole.
  std::string runbook;
  while (runbook.size() < 40000)
    runbook += "Rotate the deploy key every quarter.\n";
  dir.write("docs/runbook.md",
            runbook + "deploy_key: \"-----BEGIN OPENSSH PRIVATE KEY-----\\n" + keyBody + "\"\n");
  dir.write("src/app.py", "password = os.environ['DB_PASSWORD']\n");
  fs::create_symlink(".env", root / "notes.txt");

  for (const char* path :
       {".env", "notes.txt", ".aws/credentials", "keys/renamed.txt", "docs/runbook.md"}) {
    const std::string want = std::string(path) + " may hold secrets; its content is not sent";
    EXPECT_EQ(err(std::string("read ") + path), want);
    EXPECT_EQ(err(std::string("CAT ") + path), want);
    EXPECT_EQ(err(std::string("read_range ") + path + " 1 2"), want);
  }
  EXPECT_EQ(ok("search PASSWORD"), "src/app.py:1:password = os.environ['DB_PASSWORD']");
  EXPECT_EQ(ok("search hunter2 .env"), "");
  EXPECT_EQ(ok("search Rotate"), "");
  EXPECT_EQ(ok("find .env"), ".env");
  EXPECT_EQ(ok("read src/app.py"), "password = os.environ['DB_PASSWORD']");

  // Changes keep their message and line range; the preview lines are withheld.
  const std::string withheld = "\npreview:\n(content withheld: may hold secrets)";
  EXPECT_EQ(ok("env_set_b64 .env API_TOKEN " + b64("xyz")),
            "updated env key API_TOKEN in: .env\nchanged_lines: 2-2" + withheld);
  EXPECT_EQ(ok("replace_b64 notes.txt " + b64("hunter2") + " " + b64("hunter3")),
            "replaced content in: notes.txt\nchanged_lines: 1-1" + withheld);
  EXPECT_EQ(ok("write_b64 secrets.json " + b64("{\n  \"token\": \"t\"\n}\n")),
            "wrote file: secrets.json (19 bytes)" + withheld);
  EXPECT_EQ(ok("json_set_b64 secrets.json token " + b64("\"u\"")),
            "updated json path token in: secrets.json\nchanged_lines: 2-2" + withheld);
  EXPECT_EQ(ok("write_b64 id.txt " + b64("-----BEGIN RSA PRIVATE KEY-----\n" + keyBody)),
            "wrote file: id.txt (103 bytes)" + withheld);
  EXPECT_EQ(ok("copy .env env-copy.txt"), "copied file: .env -> env-copy.txt" + withheld);
  EXPECT_EQ(ok("move env-copy.txt .env.bak"), "moved file: env-copy.txt -> .env.bak" + withheld);
  EXPECT_EQ(ok("write_b64 src/ok.txt " + b64("fine\n")),
            "wrote file: src/ok.txt (5 bytes)\npreview:\n1:fine");
}

// Git's own files are git's: no verb changes them, by whatever path or link it names them;
// reading them, and copying one out, is left as it was.
TEST_F(FsFixture, NoVerbChangesAGitFolder) {
  dir.write(".git/config", "[core]\n");
  dir.write("sub/.git", "gitdir: ../.git/modules/sub\n");
  dir.write("a.txt", "x\n");
  fs::create_directory_symlink(root / ".git", root / "g");
  fs::create_symlink(root / ".git/config", root / "config-link");
  struct Case {
    std::string command, shown;
  };
  const std::vector<Case> cases = {
      {"write_b64 .git/config " + b64("[core]\n\tfsmonitor = x\n"), ".git/config"},
      {"append_b64 ./.git/config " + b64("x"), ".git/config"},
      {"ini_set_b64 .git/config core.fsmonitor " + b64("x"), ".git/config"},
      {"write_b64 sub/.git " + b64("gitdir: /elsewhere\n"), "sub/.git"},
      {"write_b64 sub/.git/config " + b64("x"), "sub/.git/config"},
      {"write_b64 g/hooks/pre-commit " + b64("x"), "g/hooks/pre-commit"},
      {"write_b64 config-link " + b64("x"), "config-link"},
      {"mkdir .git/hooks", ".git/hooks"},
      {"delete .git", ".git"},
      {"move a.txt .git/hooks", ".git/hooks"},
      {"move .git/config b.txt", ".git/config"},
      {"copy a.txt .git/info/exclude", ".git/info/exclude"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(err(c.command),
              "path \"" + c.shown + "\" is inside a .git folder; only git changes its files");
  EXPECT_EQ(dir.read(".git/config"), "[core]\n");
  EXPECT_EQ(dir.read("sub/.git"), "gitdir: ../.git/modules/sub\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root / ".git"), fs::directory_iterator()), 1);
  EXPECT_EQ(ok("read .git/config"), "[core]");
  ok("copy .git/config config.txt");
  EXPECT_EQ(dir.read("config.txt"), "[core]\n");
}

// A template the repository commits is readable; the same name untracked stays withheld.
TEST_F(FsFixture, TrackedEnvTemplateIsReadable) {
  dir.write(".env.example", "DB_HOST=localhost\n");
  dir.write(".env.sample", "DB_HOST=localhost\n");
  for (std::vector<std::string> argv : {std::vector<std::string>{"git", "init", "-q"},
                                        std::vector<std::string>{"git", "add", ".env.example"}}) {
    platform::ProcessOptions opts;
    opts.dir = root;
    auto r = platform::runProcess(argv, opts);
    ASSERT_TRUE(r && r->exitCode == 0);
  }
  EXPECT_EQ(ok("read .env.example"), "DB_HOST=localhost");
  EXPECT_EQ(err("read .env.sample"), ".env.sample may hold secrets; its content is not sent");
}

// The search passes over what git ignores, as the working folder's repository says, also in a
// copy of that folder which has no .git of its own; an explicit read still reads such a file.
TEST(RuntimeSearch, PassesOverGitIgnoredFilesOfTheWorkingFolder) {
  TempDir work;
  platform::ProcessOptions o;
  o.dir = work.path();
  auto init = platform::runProcess({"git", "init", "-q", "."}, o);
  ASSERT_TRUE(init && init->success());
  TempDir copy;
  for (const TempDir* d : {&work, &copy}) {
    d->write(".gitignore", "scratch/\n*.log\n");
    d->write("scratch/todo.md", "rotate the postgres password\n");
    d->write("app.log", "postgres password accepted\n");
    d->write("src/db.go", "// postgres password from the vault\n");
  }
  const std::string shown = "src/db.go:1:// postgres password from the vault";
  for (const fs::path& root : {fs::canonical(work.path()), fs::canonical(copy.path())}) {
    cmd::setRuntimeWorkingFolder(fs::canonical(copy.path()), fs::canonical(work.path()));
    auto hits = cmd::executeFilesystemActionRaw("search password", root);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(*hits, shown) << root;
    EXPECT_EQ(cmd::executeFilesystemActionRaw("search password scratch", root).value_or("x"), "");
    auto read = cmd::executeFilesystemActionRaw("read scratch/todo.md", root);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, "rotate the postgres password");
  }
}

// In a sandbox copy, what a verb changes is recorded as written on purpose: a file by its path,
// a folder it removes or makes by the files it held or holds. Reading, making a folder and a
// failed verb record nothing; nor does any verb outside a copy.
TEST(FsOnPurpose, AVerbRecordsWhatItChangesInACopy) {
  TempDir work;
  TempDir copy;
  const fs::path root = fs::canonical(copy.path());
  cmd::setRuntimeWorkingFolder(root, fs::canonical(work.path()));
  copy.write("build/keep.json", "{}\n");
  copy.write("build/old/a.txt", "a\n");
  copy.write("build/old/b/c.txt", "c\n");
  copy.write("src/x.go", "package x\n");
  struct {
    std::string command;
    std::set<std::string> recorded;
  } const cases[] = {
      {"write_b64 build/gen.json " + b64("{}\n"), {"build/gen.json"}},
      {"append_b64 ./build//notes.txt " + b64("\n"), {"build/notes.txt"}},
      {"mkdir build/new", {}},
      {"read build/keep.json", {}},
      {"replace_b64 build/none.json " + b64("a") + " " + b64("b"), {}},
      {"delete build/old", {"build/old/a.txt", "build/old/b/c.txt"}},
      {"copy src build/site", {"build/site/x.go"}},
      {"move build/keep.json build/kept.json", {"build/keep.json", "build/kept.json"}},
  };
  std::set<std::string> before;
  for (const auto& c : cases) {
    (void)cmd::executeFilesystemActionRaw(c.command, root);
    std::set<std::string> now = cmd::writtenOnPurposeIn(root);
    std::set<std::string> added;
    std::ranges::set_difference(now, before, std::inserter(added, added.end()));
    EXPECT_EQ(added, c.recorded) << c.command;
    before = std::move(now);
  }
  const fs::path outside = fs::canonical(work.path());
  ASSERT_TRUE(cmd::executeFilesystemActionRaw("write_b64 a.txt " + b64("a"), outside));
  EXPECT_TRUE(cmd::writtenOnPurposeIn(outside).empty());
}

} // namespace
