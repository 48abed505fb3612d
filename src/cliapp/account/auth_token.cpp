#include "cliapp/account/auth_token.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "cliapp/account/account_files.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "platform/cli.h"
#include "platform/http_client.h"

namespace cliapp {

base::Result<void> runAuthSetToken(std::string_view tokenOption, std::string_view apiURL,
                                   const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err) {
  std::string token = base::trimSpace(tokenOption);
  if (token.empty() && !args.empty())
    token = base::trimSpace(args.front());
  if (token.empty())
    return base::fail("token is required");
  return loginWithToken(token, apiURL, out, err);
}

base::Result<void> runAuthSetToken(platform::cli::Command& cmd,
                                   const std::vector<std::string>& args) {
  TRY_ASSIGN(const ServiceAddress address, resolveServiceAddress(cmd, authSetTokenFlags.apiURL));
  return runAuthSetToken(authSetTokenFlags.token, address.url, args, cmd.out(), cmd.err());
}

base::Result<void> loginWithToken(std::string_view tokenIn, std::string_view apiURLIn,
                                  std::ostream& out, std::ostream& err,
                                  const OrgFetchTimeouts& timeouts) {
  std::string token = base::trimSpace(tokenIn);
  if (token.empty())
    return base::fail("token is required");
  // A request header cannot carry a line break or another control character: such a key could
  // never be sent, so it is not saved as if it could.
  if (std::ranges::any_of(token, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return base::fail("the key holds a line break or another control character, which no "
                      "request can carry: check the key");
  TRY_WRAP("failed to save API key", saveAPIKey(token));
  TRY_WRAP("failed to save API URL", saveAPIURL(apiURLIn));

  std::string apiURL = base::trimSpace(apiURLIn);
  auto data = fetchOrganizationData(apiURL, token, "", "", timeouts);
  if (data) {
    if (auto saved = saveOrganizationData(*data); !saved) {
      fmt::print(out, "Warning: failed to save organization data: {}\n", saved.error().message());
    }
  }

  // A key the service refused, or an address that answered something else than the project
  // list, is kept (a typo is mended by the next set-token), but the login is not reported as a
  // success. Only a service that could not answer now (no answer, 429, 5xx) is given the
  // benefit of the doubt.
  const auto status = data ? std::nullopt : base::findStatus(data.error());
  const int code = status ? status->status() : 0;
  const bool refused = code == 401 || code == 403;
  // An answer too large to be the project list, or a redirect loop, is an answer all the same.
  const bool answeredOtherwise = !data && (base::is(data.error(), platform::ErrBodyTooLarge()) ||
                                           base::is(data.error(), platform::ErrTooManyRedirects()));
  const bool unanswered =
      !data && !answeredOtherwise && !base::is(data.error(), platform::ErrRedirectRefused()) &&
      (code == 429 || code >= 500 || (code == 0 && data.error().detail().empty()));
  if (data || unanswered)
    out << "✓ Authentication successful!\n";
  out << "API key saved to ~/.quorvel/api_key\n";
  if (!apiURL.empty())
    fmt::print(out, "API URL saved to ~/.quorvel/api_url: {}\n", base::withoutUserInfo(apiURL));
  out << std::flush;
  if (refused)
    return base::fail(fmt::format("Key saved, but the service at {} refused it ({}): check the key",
                                  base::withoutUserInfo(apiURL), code));
  if (!data && !unanswered) {
    if (base::is(data.error(), platform::ErrRedirectRefused()))
      return base::fail(platform::shownError(data.error()));
    std::string what = data.error().detail();
    if (base::is(data.error(), platform::ErrBodyTooLarge()))
      what = "with more than 16 MiB";
    else if (base::is(data.error(), platform::ErrTooManyRedirects()))
      what = "with redirects that never ended";
    const std::string shown = base::withoutUserInfo(apiURL);
    return base::fail(fmt::format("Key saved, but {} answered {}: is {} the service's API address?",
                                  shown, what, shown));
  }
  if (!data) {
    fmt::print(err, "Warning: failed to verify token against {}: {}\n",
               base::withoutUserInfo(apiURL), data.error().message());
    err << std::flush;
  }
  return {};
}

} // namespace cliapp
