#pragma once
// A look at JSON-like text before (or instead of) parsing it, for the checks that must not
// depend on the text being valid: its depth, whether it holds comments.
#include <cstddef>
#include <string_view>

namespace base {

// Calls visit(i) for each byte position of `text` outside its strings (the quotes count as
// inside) while visit returns true; false when visit stopped the scan. The byte after a
// backslash in a string is skipped unchecked: whether the text is valid is the parser's to say.
template <typename Visit> bool eachOutsideJsonStrings(std::string_view text, Visit visit) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (!visit(i)) {
      return false;
    }
  }
  return true;
}

} // namespace base
