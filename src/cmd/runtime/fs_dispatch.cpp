// The filesystem command interpreter: verb lookup, argument parsers and the basic verbs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/run/intent.h"
#include "cmd/runtime/edit_verbs.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/fs_verbs.h"
#include "cmd/runtime/preview.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/secret_guard.h"
#include "cmd/runtime/tree_folders.h"
#include "edit/go_edit.h"
#include "edit/json_edit.h"
#include "edit/kv_edit.h"
#include "edit/xml_edit.h"
#include "edit/yaml_edit.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// These nine join the announced forms in knownVerbs and are dispatched like them; "cat" and "ls"
// reach the same routines as "read" and "list", and the rest fall through to the JSON, Go, import
// or declaration runners by their prefix or suffix.
constexpr std::array<std::string_view, 9> kUnannouncedVerbs = {"cat",
                                                               "ls",
                                                               "go_import_remove",
                                                               "rust_use_remove_b64",
                                                               "js_export_default_upsert_b64",
                                                               "ts_type_alias_upsert_b64",
                                                               "py_async_func_upsert_b64",
                                                               "py_enum_upsert_b64",
                                                               "rust_mod_upsert_b64"};

// Every verb the language knows: the announced forms (one list, shared with the run client)
// and the nine accepted but not announced.
const std::set<std::string>& knownVerbs() {
  // Built on the first call and kept for the life of the process; a function-local static is
  // initialised once even when several threads call first.
  static const std::set<std::string> verbs = [] {
    std::set<std::string> out(kUnannouncedVerbs.begin(), kUnannouncedVerbs.end());
    for (const std::string& form : localRuntimeCapabilities()) {
      // A capability form is split on whitespace and contributes only its second word, and only
      // when its first word is "filesystem": a form "filesystem read <path>" adds "read", and a
      // form with one word adds nothing.
      std::vector<std::string> words = base::fields(form);
      if (words.size() >= 2 && words[0] == "filesystem")
        out.insert(words[1]);
    }
    return out;
  }();
  return verbs;
}

// Accepts one optional sign followed by ASCII digits only: "12", "+12" and "-3" pass, while "",
// "+", "1e3", " 5" and "0x1" all fail with "not an integer".
base::Result<int64_t> strictInt(std::string_view field) {
  std::string_view digits = field;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return base::fail("not an integer");
  // The '+' is dropped before parseInt is called; a digit string that parseInt still rejects gives
  // the same error.
  auto v = base::parseInt(field.front() == '+' ? field.substr(1) : field);
  if (!v)
    return base::fail("not an integer");
  return *v;
}

struct fieldArgs {
  std::vector<std::string> fields;
  std::string path; // the first field through the path rule
};

// Splits the trimmed text on whitespace, so no field can hold a space. Fewer than `need` fields
// fails with the usage text; extra fields are kept and ignored by callers. Only the first field
// goes through the path rule; the others stay raw.
base::Result<fieldArgs> takeFields(std::string_view rest, size_t need, std::string_view usage) {
  fieldArgs out;
  out.fields = base::fields(base::trimSpace(rest));
  if (out.fields.size() < need)
    return base::fail(std::string(usage));
  TRY_ASSIGN(out.path, normalizeRuntimePath(out.fields[0]));
  return out;
}

// An empty decoded result is accepted; only undecodable text fails, and it fails with the caller's
// message rather than the decoder's.
base::Result<std::string> decodeField(std::string_view field, std::string_view message) {
  auto decoded = base::base64Decode(field);
  if (!decoded)
    return base::fail(std::string(message));
  return *decoded;
}

std::string formatModTime(const struct stat& st) {
  // Only whole seconds are kept; the nanoseconds in st_mtim.tv_nsec are dropped.
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return base::formatRFC3339(tp);
}

// Holds references: the root and the command text must outlive every verb call that uses the
// context.
struct verbContext {
  const fs::path& root;
  std::string_view rest;
};

base::Result<fs::path> under(const verbContext& c, std::string_view rel) {
  return resolveRuntimePath(c.root, rel);
}

// The whole rest is the path, so a name with inner spaces survives here; a blank rest means the
// root, as ".".
std::string wholeRestPath(std::string_view rest) {
  std::string p = base::trimSpace(rest);
  return p.empty() ? "." : p;
}

base::Result<std::string> verbRead(const verbContext& c) {
  // Read takes the whole rest as its path rather than its first field.
  TRY_ASSIGN(std::string rel, normalizeRuntimePath(c.rest));
  // One byte past the cap tells whether the output is cut; the rest is only judged.
  std::string head;
  TRY(readJudged(c.root, rel, [&head](std::string_view piece) {
    // Keeps at most kActionOutputLimit + 1 bytes. With a limit L, a head of L - 3 bytes and a
    // 10-byte piece, 4 bytes are appended, the head reaches L + 1 and the callback answers false.
    // Because it answered true only while the head was within the limit, the substring count is
    // always at least one.
    head.append(piece.substr(0, kActionOutputLimit + 1 - head.size()));
    return head.size() <= kActionOutputLimit;
  }));
  return truncateActionOutput(head);
}

base::Result<std::string> verbList(const verbContext& c) {
  TRY_ASSIGN(std::string rel, normalizeRuntimePath(wholeRestPath(c.rest)));
  TRY_ASSIGN(fs::path p, under(c, rel));
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st {};
    // stat follows links, so a link to a folder is listed with "/"; an entry whose stat fails is
    // still listed, without the slash.
    if (::stat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      name += "/";
    names.push_back(name);
  }
  if (ec)
    return base::fail(runtimeOSError("open", p, ec.value()));
  // Names are sorted bytewise; an empty folder answers an empty string.
  std::sort(names.begin(), names.end());
  return truncateActionOutput(base::join(names, "\n"));
}

base::Result<std::string> verbFind(const verbContext& c) {
  // The match is a case-insensitive substring test on the whole relative path, not just the last
  // name: "src/Main.go" matches the term "main/" only if that text occurs.
  std::string term = base::toLowerUnicode(base::trimSpace(c.rest));
  if (term.empty())
    return base::fail("find requires a search term or path fragment");
  std::vector<std::string> names;
  auto consider = [&](const std::string& name) {
    if (base::contains(base::toLowerUnicode(name), term))
      names.push_back(name);
    // Answering false at 100 matches stops the whole walk, so at most 100 paths are returned.
    return names.size() < 100;
  };
  std::string own = c.root.filename().string();
  // A root that is itself one of these folders answers nothing rather than an error.
  if (own == ".git" || own == "vendor" || own == "node_modules")
    return std::string();
  const treeFolders folders(c.root);
  std::function<bool(const fs::path&, const std::string&)> walk = [&](const fs::path& dir,
                                                                      const std::string& rel) {
    std::error_code ec;
    std::vector<std::string> entries;
    // A folder that cannot be read is walked as if empty; its error is not reported.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path().filename().string());
    std::sort(entries.begin(), entries.end());
    for (const std::string& name : entries) {
      fs::path p = dir / name;
      struct stat st {};
      // lstat rather than stat, so a link is judged as a link: a link to a folder matches by name
      // but is never descended into, which also keeps link loops out of the walk.
      if (::lstat(p.c_str(), &st) != 0)
        continue;
      bool isDir = S_ISDIR(st.st_mode); // a link is reported, never entered
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (isDir && folders.leftOut(childRel, treeWalk::search))
        continue;
      // A folder is considered before its contents, so it is listed ahead of the paths inside it.
      if (!consider(childRel))
        return false;
      if (isDir && !walk(p, childRel))
        return false;
    }
    return true;
  };
  // The root is matched as "." first; a term of "." therefore lists the root and then every path
  // holding a dot.
  if (consider("."))
    walk(c.root, "");
  return truncateActionOutput(base::join(names, "\n"));
}

base::Result<std::string> verbExists(const verbContext& c) {
  TRY_ASSIGN(std::string rel, normalizeRuntimePath(c.rest));
  TRY_ASSIGN(fs::path p, under(c, rel));
  struct stat st {};
  // stat follows links, so a dangling link answers "false".
  if (::stat(p.c_str(), &st) == 0)
    return std::string("true");
  // Only a missing path answers "false"; any other failure, such as a refused permission, is an
  // error.
  if (errno == ENOENT)
    return std::string("false");
  return base::fail(runtimeOSError("stat", p, errno));
}

base::Result<std::string> verbStat(const verbContext& c) {
  TRY_ASSIGN(std::string rel, normalizeRuntimePath(c.rest));
  TRY_ASSIGN(fs::path p, under(c, rel));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    return base::fail(runtimeOSError("stat", p, errno));
  // Anything that is not a folder, including a device or socket, is reported as "file"; the path
  // shown is the cleaned relative one, not the resolved one.
  return truncateActionOutput(
      "path: " + slashPath(rel) + "\ntype: " + (S_ISDIR(st.st_mode) ? "dir" : "file") +
      "\nsize: " + std::to_string(st.st_size) + "\nmodified: " + formatModTime(st));
}

base::Result<std::string> verbMkdir(const verbContext& c) {
  TRY_ASSIGN(std::string rel, normalizeRuntimePath(c.rest));
  TRY_ASSIGN(fs::path p, under(c, rel));
  TRY(base::mkdirAll(p));
  return "created directory: " + slashPath(rel);
}

base::Result<std::string> verbDelete(const verbContext& c) {
  TRY_ASSIGN(std::string rel, normalizeRuntimePath(c.rest));
  // "." would resolve to the root itself, so it is refused before any resolution.
  if (rel == ".")
    return base::fail("RemoveAll .: invalid argument");
  TRY_ASSIGN(fs::path p, under(c, rel));
  std::error_code ec;
  // remove_all on a path that does not exist removes nothing and sets no error, so deleting a
  // missing path still answers "deleted path".
  fs::remove_all(p, ec);
  if (ec)
    return base::fail(runtimeOSError("unlinkat", p, ec.value()));
  return "deleted path: " + slashPath(rel);
}

base::Result<std::string> verbWrite(const verbContext& c, bool append) {
  // append_b64 shares this parser, so its usage error names write_b64.
  TRY_ASSIGN(fieldArgs a,
             takeFields(c.rest, 2, "write_b64 requires: write_b64 <path> <base64_content>"));
  TRY_ASSIGN(std::string bytes, decodeField(a.fields[1], "invalid base64 content"));
  TRY_ASSIGN(fs::path p, under(c, a.path));
  std::string shown = slashPath(a.path);
  if (!append) {
    TRY(base::writeFile(p, bytes, 0644));
    // An overwrite passes no before text to the summary, even when the file existed.
    return summarizeRuntimeWrite(p, std::nullopt, bytes,
                                 "wrote file: " + shown + " (" + std::to_string(bytes.size()) +
                                     " bytes)");
  }
  // Appending creates missing parent folders first.
  TRY(base::mkdirAll(p.parent_path()));
  std::optional<std::string> before;
  // Any read failure, not only a missing file, is taken as no previous text.
  if (auto old = base::readFile(p))
    before = *old;
  // O_NOFOLLOW makes open fail when the last component is a symbolic link; O_CREAT makes a missing
  // file.
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return base::fail(runtimeOSError("open", p, errno));
  int err = base::writeAll(fd, bytes);
  ::close(fd);
  if (err != 0)
    return base::fail(runtimeOSError("write", p, err));
  // The file is read back whole after appending so the summary compares what is really on disk.
  TRY_ASSIGN(std::string after, base::readFile(p));
  return summarizeRuntimeWrite(p, before, after,
                               "appended file: " + shown + " (" + std::to_string(bytes.size()) +
                                   " bytes)");
}

base::Result<std::string> verbReplace(const verbContext& c) {
  TRY_ASSIGN(
      fieldArgs a,
      takeFields(c.rest, 3, "replace_b64 requires: replace_b64 <path> <old_base64> <new_base64>"));
  TRY_ASSIGN(std::string oldBytes, decodeField(a.fields[1], "invalid old base64 content"));
  TRY_ASSIGN(std::string newBytes, decodeField(a.fields[2], "invalid new base64 content"));
  TRY_ASSIGN(fs::path p, under(c, a.path));
  // The file must exist; a read failure ends the verb before anything is written.
  TRY_ASSIGN(std::string content, base::readFile(p));
  std::string next = content;
  // Only the first occurrence is replaced. An empty old text is found at offset 0, so the new text
  // is prepended.
  if (size_t at = next.find(oldBytes); at != std::string::npos)
    next.replace(at, oldBytes.size(), newBytes);
  // Unchanged text counts as not found: this covers an absent target, old and new being equal, and
  // both being empty.
  if (next == content)
    return base::fail("replace target not found in " + slashPath(a.path));
  TRY(base::writeFile(p, next, 0644));
  return summarizeRuntimeWrite(p, content, next, "replaced content in: " + slashPath(a.path));
}

struct movePaths {
  std::string src, dst;
};

// Both paths go through the path rule; a third field or more is ignored.
base::Result<movePaths> parseMoveCommand(std::string_view rest) {
  TRY_ASSIGN(fieldArgs a, takeFields(rest, 2, "move requires: move <src_path> <dst_path>"));
  TRY_ASSIGN(std::string dst, normalizeRuntimePath(a.fields[1]));
  return movePaths{a.path, dst};
}

// Whether both paths name one existing file: the same device and inode once links are followed
// (a link in the workspace naming the other path, a hard link, the same cleaned path).
bool sameRuntimeFile(const fs::path& a, const fs::path& b) {
  // Either stat failing, for instance a destination that does not exist yet, answers false.
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

base::Result<std::string> verbMove(const verbContext& c) {
  TRY_ASSIGN(movePaths m, parseMoveCommand(c.rest));
  TRY_ASSIGN(fs::path src, under(c, m.src));
  TRY_ASSIGN(fs::path dst, under(c, m.dst));
  // A file moved onto itself stays as it is. The system's rename already leaves one path or two
  // hard links alone (and still renames a file whose name changes only in case where names
  // ignore case), but a link renamed over the file it names would leave a link to itself in
  // place of the content.
  struct stat ls {};
  // The lambda writes into the one `ls` buffer shared by both calls; only the boolean it returns
  // is used.
  auto isLink = [&](const fs::path& p) {
    return ::lstat(p.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode);
  };
  // The rename is skipped only when a link is involved and both paths reach one file. With "a" a
  // link naming "b", "move a b" would otherwise replace b's content with a link to itself; instead
  // nothing changes and the verb still reports the move.
  if (!((isLink(src) || isLink(dst)) && sameRuntimeFile(src, dst))) {
    TRY(base::mkdirAll(dst.parent_path()));
    // rename does not cross file systems, so a move between devices fails here rather than falling
    // back to a copy.
    if (::rename(src.c_str(), dst.c_str()) != 0)
      return base::fail(base::Error("rename " + slashPath(m.src) + " " + slashPath(m.dst) + ": " +
                                    base::errnoText(errno)));
  }
  struct stat st {};
  // stat follows links, so a moved link to a folder is reported as a folder and gets no write
  // summary.
  if (::stat(dst.c_str(), &st) != 0)
    return base::fail(runtimeOSError("stat", dst, errno));
  std::string pair = slashPath(m.src) + " -> " + slashPath(m.dst);
  if (S_ISDIR(st.st_mode))
    return "moved directory: " + pair;
  return summarizeRuntimeWrite(dst, std::nullopt, std::nullopt, "moved file: " + pair);
}

base::Result<std::string> verbCopy(const verbContext& c) {
  TRY_ASSIGN(movePaths m, parseMoveCommand(c.rest));
  TRY_ASSIGN(fs::path src, under(c, m.src));
  TRY_ASSIGN(fs::path dst, under(c, m.dst));
  struct stat st {};
  // stat follows links: a link to a folder is copied as a folder.
  if (::stat(src.c_str(), &st) != 0)
    return base::fail(runtimeOSError("stat", src, errno));
  // Copying onto itself would empty the file before a byte of it is read.
  if (sameRuntimeFile(src, dst))
    return base::fail("copy source and destination are the same file: " + slashPath(m.src));
  std::string pair = slashPath(m.src) + " -> " + slashPath(m.dst);
  if (S_ISDIR(st.st_mode)) {
    // A copy into its own subtree would walk over its own output.
    std::string s = src.string();
    std::string d = dst.string();
    // The test runs on resolved path strings with a trailing "/", so "a/bc" is not taken to be
    // inside "a/b", while "a/b/c" is.
    if (d == s || base::hasPrefix(d, s + "/"))
      return base::fail("copy destination is inside the source");
    TRY(copyRuntimeDir(src, dst));
    return "copied directory: " + pair;
  }
  // Only the permission bits are carried over; setuid, setgid and sticky bits are dropped.
  TRY(copyRuntimeFile(src, dst, st.st_mode & 0777));
  return summarizeRuntimeWrite(dst, std::nullopt, std::nullopt, "copied file: " + pair);
}

base::Result<std::string> verbSearch(const verbContext& c) {
  // The pattern is the raw first field, so it cannot contain spaces; a third field or more is
  // ignored.
  std::vector<std::string> f = base::fields(base::trimSpace(c.rest));
  if (f.empty())
    return base::fail("search requires a pattern");
  std::string start = ".";
  if (f.size() > 1) {
    TRY_ASSIGN(start, normalizeRuntimePath(f[1]));
  }
  return searchRuntimeFiles(c.root, f[0], start);
}

struct lineRange {
  fieldArgs args;
  int64_t start = 0, end = 0;
};

// Callers pass `need` of at least 3, so fields 1 and 2 exist. "f 0 2" fails on its start and "f 5
// 3" on its end; "f 4 4" names a single line.
base::Result<lineRange> parseRange(std::string_view rest, size_t need, std::string_view usage) {
  lineRange r;
  TRY_ASSIGN(r.args, takeFields(rest, need, usage));
  auto start = strictInt(r.args.fields[1]);
  if (!start || *start < 1)
    return base::fail("invalid start line " + base::goQuote(r.args.fields[1]));
  auto end = strictInt(r.args.fields[2]);
  if (!end || *end < *start)
    return base::fail("invalid end line " + base::goQuote(r.args.fields[2]));
  r.start = *start;
  r.end = *end;
  return r;
}

// A line edit: the file read before and after, for the summary.
base::Result<std::string> lineEdit(const verbContext& c, const std::string& rel,
                                   const std::string& message,
                                   const std::function<base::Result<void>()>& edit) {
  // The file must exist before the edit, since its old text is read first; the edit runs only
  // after that read succeeds.
  TRY_ASSIGN(fs::path p, under(c, rel));
  TRY_ASSIGN(std::string before, base::readFile(p));
  TRY(edit());
  // Reading the file again after the edit lets the summary show the change as written, whatever
  // the line routine did.
  TRY_ASSIGN(std::string after, base::readFile(p));
  return summarizeRuntimeWrite(p, before, after, message);
}

base::Result<std::string> verbReadRange(const verbContext& c) {
  TRY_ASSIGN(
      lineRange r,
      parseRange(c.rest, 3, "read_range requires: read_range <path> <start_line> <end_line>"));
  // The cleaned relative path is handed over together with the root, and the range routine
  // resolves it itself.
  return readRuntimeFileRange(c.root, r.args.path, r.start, r.end);
}

base::Result<std::string> verbInsert(const verbContext& c) {
  TRY_ASSIGN(fieldArgs a, takeFields(c.rest, 3,
                                     "insert_b64 requires: insert_b64 <path> <line> "
                                     "<base64_content>"));
  // Only a lower bound is checked here; a line past the end of the file is left to
  // insertRuntimeFileLines.
  auto line = strictInt(a.fields[1]);
  if (!line || *line < 1)
    return base::fail("invalid line number " + base::goQuote(a.fields[1]));
  TRY_ASSIGN(std::string bytes, decodeField(a.fields[2], "invalid base64 content"));
  return lineEdit(c, a.path,
                  "inserted content in: " + slashPath(a.path) + " at line " + std::to_string(*line),
                  [&] { return insertRuntimeFileLines(c.root, a.path, *line, bytes); });
}

base::Result<std::string> verbReplaceRange(const verbContext& c) {
  TRY_ASSIGN(lineRange r, parseRange(c.rest, 4,
                                     "replace_range_b64 requires: replace_range_b64 <path> "
                                     "<start_line> <end_line> <base64_content>"));
  TRY_ASSIGN(std::string bytes, decodeField(r.args.fields[3], "invalid base64 content"));
  return lineEdit(
      c, r.args.path,
      "replaced lines " + std::to_string(r.start) + "-" + std::to_string(r.end) +
          " in: " + slashPath(r.args.path),
      [&] { return replaceRuntimeFileRange(c.root, r.args.path, r.start, r.end, bytes); });
}

base::Result<std::string> verbReplaceRegex(const verbContext& c) {
  TRY_ASSIGN(fieldArgs a, takeFields(c.rest, 3,
                                     "replace_regex_b64 requires: replace_regex_b64 <path> "
                                     "<pattern_base64> <replacement_base64>"));
  TRY_ASSIGN(std::string pattern, decodeField(a.fields[1], "invalid pattern base64 content"));
  TRY_ASSIGN(std::string replacement,
             decodeField(a.fields[2], "invalid replacement base64 content"));
  return lineEdit(c, a.path, "replaced regex content in: " + slashPath(a.path),
                  [&] { return replaceRuntimeFileRegex(c.root, a.path, pattern, replacement); });
}

// The key-value and XML set/delete verbs: "<format> key|path" names the message.
base::Result<std::string> verbKeyValue(const verbContext& c, std::string_view verb) {
  // The format is the verb's text before its first underscore: "properties_set_b64" gives
  // "properties" and "xml_delete" gives "xml".
  bool remove = base::hasSuffix(verb, "_delete");
  std::string format(verb.substr(0, verb.find('_')));
  std::string path, key, value;
  if (remove) {
    TRY_ASSIGN(envDeleteCommand a, parseEnvDeleteCommand(c.rest));
    path = std::move(a.path);
    key = std::move(a.key);
  } else {
    TRY_ASSIGN(envSetCommand a, parseEnvSetCommand(c.rest));
    path = std::move(a.path);
    key = std::move(a.key);
    value = std::move(a.value);
  }
  TRY_ASSIGN(fs::path p, under(c, path));
  // The key-value files are made by their first key; an XML document must exist.
  const bool xml = format == "xml";
  // `create` is true for every format except XML, so a missing env, properties, INI or TOML file
  // reaches its engine with no text.
  TRY_ASSIGN(editedFile edit,
             editFileText(p, path, !xml,
                          [&](const std::optional<std::string>& text) -> base::Result<std::string> {
                            if (format == "env")
                              return edit::updateEnvFile(text, path, key, value, remove);
                            if (format == "properties")
                              return edit::updatePropertiesFile(text, path, key, value, remove);
                            if (format == "ini")
                              return edit::updateINIFile(text, path, key, value, remove);
                            if (format == "toml")
                              return edit::updateTOMLFile(text, path, key, value, remove);
                            // Only XML reaches this line, and since XML is never created its text
                            // is present here.
                            return edit::updateXML(text.value_or(""), path, key, value, remove);
                          }));
  // For example "updated env key FOO in: .env" or "deleted xml path a/b in: conf.xml"; the key is
  // shown as decoded, without quoting.
  std::string message = std::string(remove ? "deleted " : "updated ") + format +
                        (xml ? " path " : " key ") + key + " in: " + slashPath(path);
  return summarizeRuntimeWrite(p, edit.before, edit.after, message);
}

// The merge object as a generic JSON tree for the TOML and XML merges.
nlohmann::json toGenericJSON(const edit::jsonValue& v) {
  using Kind = edit::jsonValue::Kind;
  switch (v.kind) {
  case Kind::Null:
    return nullptr;
  case Kind::Bool:
    return v.boolean;
  case Kind::Number:
    // The number's own text is parsed with exceptions off; text that does not parse becomes a
    // discarded value rather than an error.
    return nlohmann::json::parse(v.text, nullptr, false);
  case Kind::String:
    return v.text;
  case Kind::Array: {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v.items)
      out.push_back(toGenericJSON(item));
    return out;
  }
  case Kind::Object: {
    // A plain nlohmann object keeps its keys sorted, so the merge sees members in key order rather
    // than their given order; a repeated key keeps its last value.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : v.members)
      out[key] = toGenericJSON(member);
    return out;
  }
  }
  // Reached only for a kind outside the enumeration.
  return nullptr;
}

// toml_merge_b64 and xml_merge_b64: the merge object is read as for json_merge_b64; the literal
// null merges nothing.
base::Result<std::string> verbMerge(const verbContext& c, std::string_view format) {
  TRY_ASSIGN(parsedJSONMergeCommand a, parseJSONMergeCommand(c.rest));
  TRY_ASSIGN(fs::path p, under(c, a.path));
  // The literal null becomes an empty object, which the merge engines receive like any other
  // object.
  nlohmann::json object = a.object ? toGenericJSON(*a.object) : nlohmann::json::object();
  // A TOML file may be created by a merge; an XML document must already exist.
  const bool toml = format == "toml";
  TRY_ASSIGN(editedFile edit,
             editFileText(p, a.path, toml, [&](const std::optional<std::string>& text) {
               return toml ? edit::mergeTOML(text, a.path, object)
                           : edit::mergeXML(text.value_or(""), a.path, object);
             }));
  return summarizeRuntimeWrite(p, edit.before, edit.after,
                               "merged " + std::string(format) +
                                   " object into: " + slashPath(a.path));
}

// An error names paths beneath the root as the command gave them, relative to the root (the
// root itself as "."), never where the root happens to lie (a sandbox or verification copy).
std::string relativeToRoot(std::string_view message, const std::string& root) {
  // A root of "/" would match every slash in the message, so it and an empty root leave the
  // message unchanged.
  if (root.empty() || root == "/")
    return std::string(message);
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = message.find(root, pos)) != std::string_view::npos;) {
    size_t after = at + root.size();
    // A quoted path stays as given (an absolute path refused by the path rule).
    bool starts = at == 0 || message[at - 1] == ' ';
    out.append(message.substr(pos, at - pos));
    pos = after;
    // With root "/w": "open /w/src/a: no such file" becomes "open src/a: no such file", "stat /w:
    // denied" becomes "stat .: denied", and "/w2/x" is copied unchanged because the root is
    // followed by '2'.
    if (starts && after < message.size() && message[after] == '/') {
      ++pos;
    } else if (starts &&
               (after == message.size() || message[after] == ':' || message[after] == ' ')) {
      out += '.';
    } else {
      out.append(root);
    }
  }
  out.append(message.substr(pos));
  return out;
}

struct verbAndRest {
  std::string verb; // lower case; empty for a blank command
  std::string rest;
};

verbAndRest splitFilesystemCommand(std::string_view command) {
  std::string trimmed = base::trimSpace(command);
  std::vector<std::string> words = base::fields(trimmed);
  if (words.empty())
    return {};
  // The rest is cut from the trimmed text by the first word's length, so spacing inside the rest
  // is kept: "  WRITE_B64  a.txt  aGk= " gives "write_b64" and "a.txt  aGk=".
  return {base::toLower(words[0]),
          base::trimSpace(std::string_view(trimmed).substr(words[0].size()))};
}

// The paths a verb changes, as the command names them: a verb that changes files names the one
// it changes first; `move` changes both of its paths, `copy` only its destination. None for a
// verb that only reads.
std::vector<std::string> changedPathFields(std::string_view verb, std::string_view command,
                                           std::string_view rest) {
  // Whether the verb only reads is judged on the whole command text, not on the verb alone.
  if (isReadOnlyFilesystemAction(Action{"filesystem", std::string(command), "", "", ""}))
    return {};
  std::vector<std::string> fields = base::fields(base::trimSpace(rest));
  // "move a b" gives {a, b}, "copy a b" gives {b} and "write_b64 f x" gives {f}; a copy with one
  // field gives nothing. The fields stay raw, before the path rule.
  const size_t first = verb == "copy" ? 1 : 0;
  const size_t end = verb == "move" || verb == "copy" ? 2 : 1;
  if (fields.size() > end)
    fields.resize(end);
  if (fields.size() > first)
    return {fields.begin() + static_cast<std::ptrdiff_t>(first), fields.end()};
  return {};
}

base::Result<void> refuseGitFolderChange(const std::vector<std::string>& changed,
                                         const fs::path& root) {
  // The first changed path inside the git folder refuses the whole command before any verb runs.
  for (const std::string& field : changed)
    if (runtimePathInGitFolder(root, field))
      return base::fail(runtimeGitFolderRefusal(field));
  return {};
}

// What a verb changes in a sandbox copy, recorded (see noteWrittenOnPurpose) around it: a folder
// it removes by its files before, one it makes by its files after. A folder merely made is
// nothing written.
class onPurposeWrites {
public:
  onPurposeWrites(std::string_view verb, std::vector<std::string> fields, const fs::path& root)
      : root_(root), recording_(gitAnswerFolder(root) != root && verb != "mkdir") {
    if (!recording_)
      return;
    for (const std::string& field : fields)
      if (auto rel = normalizeRuntimePath(field); rel && *rel != ".")
        rels_.push_back(*rel);
    // Only `delete` and `move` remove a path, and only their first one. For "move a b", a's files
    // are collected here, while they still exist, and b's after success.
    removed_ = verb == "delete" || verb == "move" ? std::min<size_t>(1, rels_.size()) : 0;
    for (size_t i = 0; i < removed_; ++i)
      add(rels_[i]);
  }
  // Must be called only after the verb has succeeded. If the verb fails it is never called, and
  // even the files collected before the verb are never noted.
  void succeeded() {
    if (!recording_)
      return;
    for (size_t i = removed_; i < rels_.size(); ++i)
      add(rels_[i]);
    noteWrittenOnPurpose(root_, written_);
  }

private:
  void add(const std::string& rel) {
    // The cap is handed to pathsAt for each relative path, so one large folder cannot grow the
    // record without bound.
    constexpr size_t kMaxRecorded = 100000;
    for (std::string& path : pathsAt(root_, rel, kMaxRecorded))
      written_.push_back(std::move(path));
  }

  // A reference: the root must outlive this recorder.
  const fs::path& root_;
  bool recording_; // in a copy, by a verb that writes
  std::vector<std::string> rels_;
  size_t removed_ = 0; // the first of `rels_` the verb removes
  std::vector<std::string> written_;
};

base::Result<std::string> dispatchFilesystemVerb(std::string_view command, const fs::path& root) {
  const auto [verb, rest] = splitFilesystemCommand(command);
  if (verb.empty())
    return base::fail("empty filesystem command");
  // The set is checked first, so the final fall-through below only ever sees a known verb.
  if (!knownVerbs().contains(verb))
    return base::fail("unsupported filesystem command " + base::goQuote(verb));
  // The git-folder refusal runs before every verb, including those handed to the edit runners.
  TRY(refuseGitFolderChange(changedPathFields(verb, command, rest), root));
  verbContext c{root, rest};
  if (verb == "pwd")
    return root.string();
  if (verb == "read" || verb == "cat")
    return verbRead(c);
  if (verb == "list" || verb == "ls")
    return verbList(c);
  if (verb == "tree") {
    TRY_ASSIGN(std::string rel, normalizeRuntimePath(wholeRestPath(rest)));
    TRY_ASSIGN(fs::path p, under(c, rel));
    // The tree is drawn to a depth of 3.
    return renderRuntimeTree(p, rel, 3);
  }
  if (verb == "find")
    return verbFind(c);
  if (verb == "exists")
    return verbExists(c);
  if (verb == "stat")
    return verbStat(c);
  if (verb == "mkdir")
    return verbMkdir(c);
  if (verb == "delete")
    return verbDelete(c);
  if (verb == "write_b64" || verb == "append_b64")
    return verbWrite(c, verb == "append_b64");
  if (verb == "replace_b64")
    return verbReplace(c);
  if (verb == "move")
    return verbMove(c);
  if (verb == "copy")
    return verbCopy(c);
  if (verb == "search")
    return verbSearch(c);
  if (verb == "read_range")
    return verbReadRange(c);
  if (verb == "insert_b64")
    return verbInsert(c);
  if (verb == "replace_range_b64")
    return verbReplaceRange(c);
  if (verb == "replace_regex_b64")
    return verbReplaceRegex(c);
  static const std::set<std::string_view> keyValueVerbs = {
      "env_set_b64", "env_delete",   "properties_set_b64", "properties_delete", "ini_set_b64",
      "ini_delete",  "toml_set_b64", "toml_delete",        "xml_set_b64",       "xml_delete"};
  if (keyValueVerbs.contains(verb))
    return verbKeyValue(c, verb);
  if (verb == "toml_merge_b64" || verb == "xml_merge_b64")
    return verbMerge(c, verb.substr(0, verb.find('_')));
  if (base::hasPrefix(verb, "json_"))
    return executeRuntimeJSONVerb(verb, rest, root);
  if (base::hasPrefix(verb, "yaml_"))
    return executeRuntimeYAMLVerb(verb, rest, root);
  if (base::hasPrefix(verb, "go_"))
    return executeRuntimeGoVerb(verb, rest, root);
  // The "_add_b64" suffix catches every import-add form, whatever its language prefix.
  if (base::hasSuffix(verb, "_add_b64") || verb == "rust_use_remove_b64")
    return executeRuntimeImportVerb(verb, rest, root);
  // Every other known verb is treated as a declaration upsert.
  return executeRuntimeDeclarationVerb(verb, rest, root);
}

} // namespace

base::Result<std::string> executeFilesystemActionRaw(std::string_view command,
                                                     const fs::path& root) {
  // One place for every verb's summary, whichever routine built it: the lines of a file that
  // may hold secrets are withheld, judged before the change and after it.
  const auto [verb, rest] = splitFilesystemCommand(command);
  // Judged before the verb runs, because a delete or move can take the secret file away; together
  // with the check after the verb, a path that names secrets at either point has its preview
  // withheld.
  const bool secretBefore = changesSecretFile(verb, rest, root);
  // Built before the dispatch so that files a delete or move removes can still be listed.
  onPurposeWrites written(verb, changedPathFields(verb, command, rest), root);
  base::Result<std::string> out = dispatchFilesystemVerb(command, root);
  if (out) {
    written.succeeded();
    if (secretBefore || changesSecretFile(verb, rest, root))
      return withholdPreview(std::move(*out));
    return out;
  }
  std::string message = relativeToRoot(out.error().message(), root.string());
  // An error that names no root path is returned as it is.
  if (message == out.error().message())
    return out;
  // The rewritten message keeps the original error attached as the cause.
  return base::fail(base::Error(std::move(message), out.error()));
}

} // namespace cmd
