#pragma once
// Small helpers the runtime's file walks share.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace cmd {

// "<op> <path>: <system reason>", the reason in lower case as the system's own errors read.
base::Error runtimeOSError(std::string_view op, const std::filesystem::path& p, int err);
// The entry names of a folder in byte order.
std::vector<std::string> sortedEntryNames(const std::filesystem::path& dir, std::error_code& ec);

} // namespace cmd
