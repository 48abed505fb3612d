/*
 * Gives each run-client command a ticket in creation order and makes it block until `serving`
 * reaches that ticket. end() records a finished ticket and advances `serving` past every
 * consecutive ended one, so dropped commands do not stall later tickets.
 */
#include "cmd/chat/run_lane.h"

namespace cmd {

namespace term = platform::terminal;

void runLane::turns::end(uint64_t ticket) {
  {
    std::lock_guard lock(mu);
    ended.insert(ticket);
    // Example: serving 2 with tickets 3 and 4 already ended; ending 2 erases 2, 3 and 4 and leaves
    // serving at 5.
    while (ended.erase(serving) > 0)
      ++serving;
  }
  cv.notify_all();
}

bool runLane::idle() const {
  std::lock_guard lock(turns_->mu);
  return turns_->serving == turns_->next;
}

term::Cmd runLane::command(std::function<term::Msg()> job) {
  // The ticket ends when the command has run, or when its last copy is dropped unrun.
  struct ticket {
    std::shared_ptr<turns> t;
    uint64_t n = 0;
    bool ended = false;
    ~ticket() {
      if (!ended)
        t->end(n);
    }
  };
  auto tk = std::make_shared<ticket>();
  tk->t = turns_;
  {
    std::lock_guard lock(turns_->mu);
    tk->n = turns_->next++;
  }
  return [tk, job = std::move(job)]() -> term::Msg {
    {
      std::unique_lock lock(tk->t->mu);
      tk->t->cv.wait(lock, [&] { return tk->t->serving == tk->n; });
    }
    term::Msg m = job ? job() : term::Msg{};
    tk->ended = true;
    tk->t->end(tk->n);
    return m;
  };
}

} // namespace cmd
