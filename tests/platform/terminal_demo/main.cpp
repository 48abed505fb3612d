// A small full-screen program for the terminal test: a framed title, a transcript, a spinner
// and an input row. Enter echoes the input into the transcript; the input "!ask" hands the
// terminal to a question asked on standard input and echoes its answer; Ctrl+C quits. The first
// argument names a file that receives the process id.
//
// With "--spinners" instead: a headless program of 20 spinners ticking every millisecond that
// quits after 300 ticks, to show that no tick outlives the program into its exit.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "platform/terminal/program.h"
#include "platform/terminal/spinner.h"
#include "platform/terminal/style.h"
#include "platform/terminal/textarea.h"
#include "platform/terminal/viewport.h"

namespace term = platform::terminal;

namespace {

struct AnswerMsg {
  std::string text;
};

class Demo : public term::Model {
public:
  Demo() : viewport_(80, 5), spinner_(term::Spinner::dot()) {
    input_.setPlaceholder("Type here");
    input_.setPlaceholderStyle(term::Style().foreground(242));
    input_.setCharLimit(100000);
    input_.focus();
    spinner_.style(term::Style().foreground(4));
  }
  term::Cmd init() override { return spinner_.tick(); }
  term::Cmd update(const term::Msg& msg) override {
    if (auto* s = std::any_cast<term::WindowSizeMsg>(&msg)) {
      width_ = s->width;
      viewport_.setSize(s->width, 5);
      input_.setWidth(s->width - 10);
      return {};
    }
    if (auto* a = std::any_cast<AnswerMsg>(&msg)) {
      content_ += "foreground said: " + a->text + "\n";
      viewport_.setContent(content_);
      viewport_.gotoBottom();
      return {};
    }
    if (auto* k = std::any_cast<term::KeyMsg>(&msg)) {
      if (k->key.isCtrl('c')) {
        quitting_ = true;
        return term::quit();
      }
      if (k->key.type == term::KeyType::Enter && input_.value() == "!ask") {
        input_.reset();
        return term::runInForeground([] {
          std::cout << "Your name? " << std::flush;
          std::string line;
          std::getline(std::cin, line);
          return term::Msg(AnswerMsg{line});
        });
      }
      if (k->key.type == term::KeyType::Enter) {
        content_ += "you said: " + input_.value() + "\n";
        viewport_.setContent(content_);
        viewport_.gotoBottom();
        input_.reset();
        return {};
      }
      input_.update(msg);
      return viewport_.update(msg);
    }
    return spinner_.update(msg);
  }
  std::string view() const override {
    if (quitting_)
      return "";
    std::string title = term::placeHorizontal(
        static_cast<size_t>(width_), term::Position::Center,
        term::Style().width(30).border(term::roundedBorder(), 12).bold().render("Demo ✅"));
    std::string box = term::Style().border(term::normalBorder(), 240).render(input_.view());
    return term::joinVertical(term::Position::Left,
                              {title, viewport_.view(), spinner_.view() + "working", box});
  }

private:
  term::TextArea input_;
  term::Viewport viewport_;
  term::Spinner spinner_;
  std::string content_;
  int width_ = 0;
  bool quitting_ = false;
};

class Spinners : public term::Model {
public:
  Spinners() {
    for (int i = 0; i < 20; ++i)
      spinners_.emplace_back(std::vector<std::string>{"-", "\\", "|", "/"},
                             std::chrono::milliseconds(1));
  }
  term::Cmd init() override {
    std::vector<term::Cmd> ticks;
    for (const auto& s : spinners_)
      ticks.push_back(s.tick());
    return term::batch(std::move(ticks));
  }
  term::Cmd update(const term::Msg& msg) override {
    for (auto& s : spinners_) {
      if (term::Cmd next = s.update(msg))
        return ++ticks_ >= 300 ? term::quit() : next;
    }
    return {};
  }
  std::string view() const override {
    std::string out;
    for (const auto& s : spinners_)
      out += s.view();
    return out;
  }

private:
  std::vector<term::Spinner> spinners_;
  int ticks_ = 0;
};

// Runs the spinners over pipes: an input that stays open and quiet, the screen thrown away.
int runSpinners() {
  int in[2];
  if (::pipe(in) != 0)
    return 1;
  FILE* out = std::fopen("/dev/null", "w");
  if (!out)
    return 1;
  term::ProgramOptions o;
  o.inputFd = in[0];
  o.outputFd = fileno(out);
  o.manageTerminal = false;
  Spinners model;
  auto r = term::runProgram(model, o);
  return r ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--spinners")
    return runSpinners();
  if (argc > 1) {
    if (FILE* f = std::fopen(argv[1], "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  Demo demo;
  auto r = term::runProgram(demo);
  if (!r) {
    std::fprintf(stderr, "Error running UI: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
