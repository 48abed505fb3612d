/*
 * Turns rendered terminal text into what a person reads by skipping escape sequences. plainTrimmed
 * also drops the blanks at the end of each line and rejoins the lines with newlines.
 */
#include "chat_fixture.h"

#include "base/text.h"
#include "platform/terminal/width.h"

namespace chattest {

std::string plain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A zero length means no sequence starts here, so one byte is copied; otherwise the whole
    // sequence is skipped.
    if (size_t n = term::escapeLength(s.substr(i)); n > 0) {
      i += n;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string plainTrimmed(std::string_view s) {
  std::vector<std::string> lines;
  for (auto& l : term::splitLines(plain(s))) {
    size_t end = l.find_last_not_of(' ');
    lines.push_back(end == std::string::npos ? "" : l.substr(0, end + 1));
  }
  return base::join(lines, "\n");
}

} // namespace chattest
