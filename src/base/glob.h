#pragma once
// Shell-style matching of one pattern against one text, with Go's grammar: * ? [a-z] [^a-z]
// and \ escapes ("!" is an ordinary character in a class).
#include <string_view>

#include "base/error.h"

namespace base {

// The sentinel every malformed-pattern error is (test with is()).
const Error& ErrBadPattern();

// Go's path.Match: '*' and '?' never match '/'. Error "syntax error in pattern" when malformed.
Result<bool> globMatch(std::string_view pattern, std::string_view text);
// The same grammar, but '*' and '?' also match '/'.
Result<bool> globMatchAcrossSlash(std::string_view pattern, std::string_view text);

} // namespace base
