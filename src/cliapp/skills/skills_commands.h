#pragma once
// The `skills` subtree: materialize and remove (local files), import, approve, reject and the
// review group (service calls).
#include <string>

#include "cliapp/command.h"

namespace cliapp {

base::Result<void> runSkillsMaterialize(Command& cmd, const Args& args);
base::Result<void> runSkillsRemove(Command& cmd, const Args& args);

} // namespace cliapp
