#pragma once
// Turns on the chat's run client. The client keeps its response chain and conversation file
// unguarded, so the background commands that use it run one after another, in the order the
// chat created them. A command that is dropped without running gives its turn up.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/terminal/program.h"

namespace cmd {

class runLane {
public:
  // A command that waits for its turn, runs `job` and passes its message on.
  platform::terminal::Cmd command(std::function<platform::terminal::Msg()> job);
  // No command holds or awaits a turn.
  bool idle() const;

private:
  struct turns {
    mutable std::mutex mu;
    std::condition_variable cv;
    uint64_t next = 0;        // the next ticket handed out
    uint64_t serving = 0;     // the ticket whose turn it is
    std::set<uint64_t> ended; // tickets that ended out of order (dropped unrun)
    void end(uint64_t ticket);
  };
  std::shared_ptr<turns> turns_ = std::make_shared<turns>();
};

} // namespace cmd
