#pragma once
// Whether a run of letters and digits reads as words: what tells an identifier or a name people
// write (`handleOAuth2CallbackRequest`, `Base64URL`) from a generated token.
#include <string_view>

namespace base {

// Whether most parts of `w` are words of three or more letters (a number may follow a word:
// `sha256`), numbers and sizes (`150x150`) left out. Parts end at `_`, `-`, `+`, `/` and `.` and
// where the case changes.
bool readsAsWords(std::string_view w);

} // namespace base
