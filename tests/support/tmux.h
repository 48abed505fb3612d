#pragma once
// A private tmux server for tests of full-screen programs: one session running an interactive
// bash (job control, no profile), keys typed into it, the visible pane and tmux's formats read
// back, and polling until the screen shows what is expected.
//
//   testsupport::Tmux tmux(dir, "chat", 120, 40, {"HOME=" + home.str()});
//   tmux.type("quorvel chat");
//   ASSERT_TRUE(tmux.waitForText("Type what you want")) << tmux.pane();
//   EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class Tmux {
public:
  // Starts the server (socket in `dir`) and the session; `env` are NAME=value words.
  Tmux(std::filesystem::path dir, std::string session, int width, int height,
       const std::vector<std::string>& env = {});
  ~Tmux(); // kills the server
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Whether tmux can be used here: false skips; on CI (CI=true) a missing tmux is a failure
  // that the caller reports.
  static bool available();

  // One tmux command against this server; its standard output.
  std::string run(std::vector<std::string> args) const;
  std::string pane() const;
  std::string format(const std::string& f) const;
  // Typed literally, without Enter.
  void keys(const std::string& text) const;
  // A tmux key name ("C-c", "Enter", "Escape").
  void key(const std::string& name) const;
  // Typed, then Enter.
  void type(const std::string& line) const;

  // Polls (every 25 ms, 10 s at most) until `pred` holds.
  template <class Pred> bool waitFor(Pred pred) const {
    for (int i = 0; i < 400; ++i) {
      if (pred())
        return true;
      pause();
    }
    return false;
  }
  bool waitForText(const std::string& text) const;

private:
  static void pause();
  std::filesystem::path dir_;
  std::string session_;
};

} // namespace testsupport
