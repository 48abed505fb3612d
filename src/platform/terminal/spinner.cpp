/*
 * Animates a spinner by cycling through its frames, one per tick message that it schedules for
 * itself. The caller starts the chain once with tick(), then passes every message to update() and
 * draws view(). Each tick carries the spinner's id and the tag current when it was scheduled.
 * update() accepts only a tick whose id and tag both match. On each accepted tick it advances the
 * frame, bumps the tag and returns the next tick, so only one chain of ticks ever drives a
 * spinner.
 */
#include "platform/terminal/spinner.h"

#include <atomic>

namespace platform::terminal {
namespace {

// A process-wide atomic counter gives spinners made on any thread distinct ids, starting at 1.
int nextSpinnerId() {
  static std::atomic<int> last{0};
  return ++last;
}

} // namespace

Spinner Spinner::dot() {
  return Spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100));
}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(nextSpinnerId()) {}

Spinner& Spinner::style(Style s) {
  style_ = std::move(s);
  return *this;
}

Spinner& Spinner::clock(std::shared_ptr<base::Clock> c) {
  clock_ = std::move(c);
  return *this;
}

Cmd Spinner::tick() const {
  // The lambda captures these values rather than `this`, so the message holds the tag in force
  // when the tick was scheduled.
  int id = id_, tag = tag_;
  return terminal::tick(
      interval_,
      [id, tag](base::Clock::time_point t) {
        return Msg(SpinnerTickMsg{t, id, tag});
      },
      clock_);
}

Cmd Spinner::update(const Msg& msg) {
  auto* t = std::any_cast<SpinnerTickMsg>(&msg);
  // The tag keeps one chain of ticks alive: a duplicated tick would double the speed.
  if (!t || t->id != id_ || t->tag != tag_)
    return {};
  // The frame wraps around: with 8 frames, frame 7 goes to 0. With no frames it stays 0, which
  // avoids a modulo by zero.
  frame_ = frames_.empty() ? 0 : (frame_ + 1) % static_cast<int>(frames_.size());
  // After this bump, the tick returned below is the only outstanding one whose tag matches.
  ++tag_;
  return tick();
}

std::string Spinner::view() const {
  if (frames_.empty())
    return "";
  return style_.render(frames_[static_cast<size_t>(frame_)]);
}

} // namespace platform::terminal
