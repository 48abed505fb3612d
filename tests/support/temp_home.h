#pragma once
// Temporary folders for tests: a fresh directory under /tmp that is removed recursively when
// the object goes away. Setup failures throw std::runtime_error (gtest reports them).
//
//   testsupport::TempHome home;
//   home.writeQuorvel("api_key", "k\n");          // ~/.quorvel/api_key, mode 0600
//   testsupport::ScopedEnv env("HOME", home.str());
//
//   testsupport::TempDir repo;
//   repo.initGit("https://github.com/acme/widgets.git");
//   repo.write("src/main.go", "package main\n");
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
public:
  explicit TempDir(std::string_view prefix = "quorvel-test-");
  virtual ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() / rel
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes a file below the folder (parents created with 0755) and sets its mode exactly.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content,
                              unsigned mode = 0644) const;
  // The file's content; "" when it cannot be read (use tryRead to tell the two apart).
  std::string read(const std::filesystem::path& rel) const;
  std::optional<std::string> tryRead(const std::filesystem::path& rel) const;
  bool exists(const std::filesystem::path& rel) const;
  // Permission bits (e.g. 0600); nullopt when missing.
  std::optional<unsigned> mode(const std::filesystem::path& rel) const;
  std::filesystem::path mkdir(const std::filesystem::path& rel, unsigned mode = 0755) const;
  void remove(const std::filesystem::path& rel) const;

  // Makes `rel` (the folder itself when empty) look like a git work tree without running git:
  // .git/HEAD on refs/heads/main, .git/config, objects/ and refs/. With a remote URL the config
  // gets [remote "origin"] with that url.
  std::filesystem::path initGit(std::string_view remoteURL = "",
                                const std::filesystem::path& rel = {}) const;

private:
  std::filesystem::path path_;
};

// A temporary HOME: the folder plus helpers for ~/.quorvel.
class TempHome : public TempDir {
public:
  TempHome() : TempDir("quorvel-home-") {}

  std::filesystem::path quorvelDir() const { return path() / ".quorvel"; }
  // home/.quorvel/rel
  std::filesystem::path quorvel(const std::filesystem::path& rel) const {
    return quorvelDir() / rel;
  }
  std::filesystem::path writeQuorvel(const std::filesystem::path& rel, std::string_view content,
                                     unsigned mode = 0600) const {
    return write(std::filesystem::path(".quorvel") / rel, content, mode);
  }
  std::string readQuorvel(const std::filesystem::path& rel) const {
    return read(std::filesystem::path(".quorvel") / rel);
  }
  // Sets `repo` up as a workspace of a project and namespace (fixed ids), as init would: what a
  // prompt or the chat promotes there is uploaded to it.
  void serveWorkspace(const std::filesystem::path& repo) const;
};

// Sets (or, with nullopt, unsets) one environment variable for the current scope and puts the
// old value back afterwards. Not thread-safe: use it only while no other test thread runs.
class ScopedEnv {
public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes `dir` the working folder for the current scope and goes back afterwards; the same
// thread rule as ScopedEnv.
class ScopedCwd {
public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
  std::filesystem::path old_;
};

} // namespace testsupport
