#pragma once
// The API key of the current user.
#include <string>

#include "base/error.h"

namespace auth {

// QUORVEL_API_KEY when not blank, else ~/.quorvel/api_key, else ~/.quorvel/apikey (only when
// api_key cannot be read at all). Never returns an empty key without an error; a blank
// api_key is an error of its own and does not fall back to apikey.
base::Result<std::string> GetAPIKey();

} // namespace auth
