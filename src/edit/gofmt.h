#pragma once
// The canonical Go layout comes from the toolchain's own formatter, run as a child process.
#include <string>
#include <string_view>

#include "base/error.h"

namespace edit {

// gofmt as a subprocess: the canonical source, or the first syntax error as "path:line:col: msg".
base::Result<std::string> formatGoSource(std::string_view source, std::string_view path);

// Parses source as a complete Go file named path (a package clause is required), collecting every
// syntax error. The error names the first as "path:line:col: msg" and, when there are more, adds
// "(and N more errors)"; its cause is ErrGoSyntax.
base::Result<void> checkGoSourceFile(std::string_view source, std::string_view path);

// The cause of formatGoSource's and checkGoSourceFile's errors that report the source itself, so
// callers can tell a syntax error from a formatter that is missing or failed.
const base::Error& ErrGoSyntax();

} // namespace edit
