// A small full-screen program for the terminal test: a framed title, a transcript, a spinner
// and an input row. Enter echoes the input into the transcript; the input "!ask" hands the
// terminal to a question asked on standard input and echoes its answer; Ctrl+C quits. The first
// argument names a file that receives the process id.
#include <cstdio>
#include <iostream>
#include <string>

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

} // namespace

int main(int argc, char** argv) {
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
