#pragma once
// The types every command handler is written against.
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/cli.h"

namespace cliapp {

using platform::cli::Command;
using Args = std::vector<std::string>;

} // namespace cliapp
