#pragma once
// One GET to the service with a few headers and its own time-out: the shape shared by the
// login poll, the organization cache listings and the agent-profile listing; and the text of
// an error answer.
#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace cliapp {

// Fails only when the request cannot be sent or its answer not read (time-out included).
base::Result<platform::HttpResponse> serviceGet(const base::Context& ctx, const std::string& url,
                                                const platform::HttpHeaders& headers,
                                                std::chrono::milliseconds timeout);

// "404 Not Found": the code and its reason phrase, as a status line carries them.
std::string httpStatusText(int status);

// What an error answer says, for messages: the first 8192 bytes of its body with surrounding
// white space removed, else its status text.
std::string answerErrorText(const platform::HttpResponse& resp);

} // namespace cliapp
