// auth, auth login, auth logout, auth set-token.
#include "base/build_config.h"
#include "cliapp/account/auth_login.h"
#include "cliapp/account/auth_logout.h"
#include "cliapp/account/auth_token.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/commands.h"

namespace cliapp {

AuthLoginFlags authLoginFlags;
AuthSetTokenFlags authSetTokenFlags;

namespace {

base::Result<void> handleAuthLogin(Command& cmd, const Args& args) {
  return runAuthLogin(cmd, args);
}

base::Result<void> handleAuthLogout(Command& cmd, const Args& args) {
  return runAuthLogout(cmd, args);
}

base::Result<void> handleAuthSetToken(Command& cmd, const Args& args) {
  return runAuthSetToken(cmd, args);
}

} // namespace

namespace {

void addAuthSubcommands(Command& auth) {
  auto& login =
      auth.addCommand("login", "Authenticate with Quorvel",
                      "Authenticate with Quorvel by opening a browser window.\n"
                      "\n"
                      "After a successful login, your API key is saved to ~/.quorvel/api_key.");
  login.setRun(handleAuthLogin);
  login.flags().stringVar(&authLoginFlags.apiURL, "api-url", "", kAPIURLFlagUsage);
  login.flags().stringVar(&authLoginFlags.webURL, "web-url", base::build::kWebURL,
                          "Quorvel web app URL");
  login.flags().stringVar(&authLoginFlags.token, "token", "",
                          "Use a local API token instead of browser authentication");
  login.flags().boolVar(&authLoginFlags.debug, "debug", false,
                        "Show debug logs for authentication flow");

  auth.addCommand("logout", "Remove the saved Quorvel API key from the current user")
      .setRun(handleAuthLogout);

  auto& setToken = auth.addCommand("set-token [token]",
                                   "Save a local Quorvel API token without browser authentication");
  setToken.setRun(handleAuthSetToken).setArgs(platform::cli::maximumNArgs(1));
  setToken.flags().stringVar(&authSetTokenFlags.apiURL, "api-url", "", kAPIURLFlagUsage);
  setToken.flags().stringVar(&authSetTokenFlags.token, "token", "", "API token to save locally");
}

} // namespace

void addAuthCommands(Command& root) {
  root.addCommand("auth", "Authentication commands").setChildren(addAuthSubcommands);
}

} // namespace cliapp
