#pragma once
// The HTTP client opens libcurl on first use instead of linking it, so that starting the
// program does not load it and everything it depends on.
#include <optional>

#include "base/error.h"

namespace platform::detail {

// Opens `soname` and resolves every libcurl function the client calls. nullopt when all are
// there; otherwise "failed to load libcurl: <loader's message>". Requests report the same
// error when the system's libcurl cannot be loaded.
std::optional<base::Error> probeCurlLibrary(const char* soname);

// The kind of a transport failure, from curl's result code and the system error of the last
// connect attempt: ErrConnectionRefused, ErrUnknownHost, or nullptr for any other failure.
const base::Error* transportFailureKind(int curlCode, long osErrno);

} // namespace platform::detail
