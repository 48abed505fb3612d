/*
 * Runs tmux commands against a private server whose socket lives in the given folder, so tests
 * never touch another tmux server. The constructor starts a detached session of the given size
 * running env. env sets PS1, any sanitizer options and the caller's NAME=value words, then starts
 * bash. Every other method is one run() call, and the destructor kills the server.
 */
#include "support/tmux.h"

#include <chrono>
#include <thread>

#include "base/text.h"
#include "platform/process.h"
#include "support/child_process.h"

namespace testsupport {

Tmux::Tmux(std::filesystem::path dir, std::string session, int width, int height,
           const std::vector<std::string>& env)
    : dir_(std::move(dir)), session_(std::move(session)) {
  std::vector<std::string> args = {
      "new-session",          "-d",  "-s",    session_, "-x", std::to_string(width), "-y",
      std::to_string(height), "env", "PS1=$ "};
  // The programs typed into the session get the sanitizer options every child of a test gets
  // (the tmux server itself has this process's environment).
  if (auto asan = childAsanOptions())
    args.push_back("ASAN_OPTIONS=" + *asan);
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), {"bash", "--norc", "--noprofile", "-i"});
  run(args);
}

Tmux::~Tmux() {
  run({"kill-server"});
}

bool Tmux::available() {
  return static_cast<bool>(platform::lookPath("tmux"));
}

std::string Tmux::run(std::vector<std::string> args) const {
  // -S points every command at this object's socket.
  args.insert(args.begin(), {"tmux", "-S", (dir_ / "sock").string()});
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(10);
  auto r = platform::runProcess(args, o);
  // A failed or timed-out command yields an empty string, so pane() and format() then return "".
  return r ? r->out : std::string();
}

std::string Tmux::pane() const {
  return run({"capture-pane", "-p", "-t", session_});
}

std::string Tmux::format(const std::string& f) const {
  return base::trimSpace(run({"display-message", "-p", "-t", session_, f}));
}

void Tmux::keys(const std::string& text) const {
  // -l sends the text literally, so a word like Enter is typed as letters.
  run({"send-keys", "-t", session_, "-l", text});
}

void Tmux::key(const std::string& name) const {
  run({"send-keys", "-t", session_, name});
}

void Tmux::type(const std::string& line) const {
  // Two commands: the text, then the Enter key.
  keys(line);
  key("Enter");
}

bool Tmux::waitForText(const std::string& text) const {
  return waitFor([&] { return pane().find(text) != std::string::npos; });
}

void Tmux::pause() {
  // 25 ms per pause times the 400 iterations in waitFor gives the 10 s limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

} // namespace testsupport
