// The program entry: runtime options and routing, run in-process with its collaborators
// replaced, so both settings of the build's chat switch are covered.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cliapp/root_command.h"
#include "cmd/entry.h"
#include "platform/cli.h"

namespace {

using cmd::RuntimeCLIOverrides;
using Words = std::vector<std::string>;

TEST(RuntimeOptions, Parsed) {
  struct Case {
    Words words;
    Words rest;
    bool help;
    RuntimeCLIOverrides overrides;
  };
  const std::vector<Case> cases = {
      {{}, {}, false, {}},
      {{"fix", "--context-policy=legacy"}, {"fix", "--context-policy=legacy"}, false, {}},
      {{"--context-policy", "LEGACY", "fix", "bug"}, {"fix", "bug"}, false, {"legacy", "", {}, ""}},
      {{"-context-policy=adaptive", "x"}, {"x"}, false, {"adaptive", "", {}, ""}},
      {{"--context-output-policy", " Compact ", "x"}, {"x"}, false, {"", "compact", {}, ""}},
      {{"--context-telemetry", "x"}, {"x"}, false, {"", "", true, ""}},
      {{"--context-telemetry=", "x"}, {"x"}, false, {"", "", true, ""}},
      {{"--context-telemetry=OFF", "x"}, {"x"}, false, {"", "", false, ""}},
      {{"--context-telemetry-path", "  /tmp/t.jsonl ", "x"},
       {"x"},
       false,
       {"", "", {}, "/tmp/t.jsonl"}},
      {{"--context-policy=legacy", "--context-policy=adaptive", "x"},
       {"x"},
       false,
       {"adaptive", "", {}, ""}},
      {{"--", "--context-policy", "x"}, {"--context-policy", "x"}, false, {}},
      {{"-h", "fix", "bug"}, {"fix", "bug"}, true, {}},
      {{"--help=false", "x"}, {"x"}, false, {}},
      {{"--context-policy=legacy", "-v"}, {"-v"}, false, {"legacy", "", {}, ""}},
      {{"--version", "--context-policy=legacy"},
       {"--version", "--context-policy=legacy"},
       false,
       {}},
      {{"-", "x"}, {"-", "x"}, false, {}},
  };
  for (const auto& c : cases) {
    auto r = cmd::parseRuntimeFlagSet(c.words);
    ASSERT_TRUE(r) << testing::PrintToString(c.words) << ": " << r.error().message();
    EXPECT_EQ(r->words, c.rest) << testing::PrintToString(c.words);
    EXPECT_EQ(r->help, c.help) << testing::PrintToString(c.words);
    EXPECT_EQ(r->overrides, c.overrides) << testing::PrintToString(c.words);
  }
}

TEST(RuntimeOptions, Errors) {
  struct Case {
    Words words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--context-policy", "Fast"},
       "invalid value \"Fast\" for flag -context-policy: invalid value for --context-policy: Fast"},
      {{"--context-output-policy=verbose"},
       "invalid value \"verbose\" for flag -context-output-policy: invalid value for "
       "--context-output-policy: verbose"},
      {{"--context-telemetry=maybe", "x"},
       "invalid boolean value \"maybe\" for -context-telemetry: invalid boolean value \"maybe\""},
      {{"--nope", "x"}, "flag provided but not defined: -nope"},
      {{"--context-policy"}, "flag needs an argument: -context-policy"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--help=maybe"}, "invalid boolean value \"maybe\" for -help: parse error"},
  };
  for (const auto& c : cases) {
    auto r = cmd::parseRuntimeFlagSet(c.words);
    ASSERT_FALSE(r) << testing::PrintToString(c.words);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RuntimeOptions, ChatReadsTheWordsAfterIt) {
  auto plain = cmd::parseRuntimeCLIArgs({"chat", "--context-policy", "legacy", "-h"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->words, Words{"chat"});
  EXPECT_TRUE(plain->help);
  EXPECT_EQ(plain->overrides.ContextPolicy, "legacy");

  auto extra = cmd::parseRuntimeCLIArgs({"chat", "foo", "bar"});
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "unexpected arguments after 'chat': foo bar");
  auto afterDash = cmd::parseRuntimeCLIArgs({"chat", "--", "--help"});
  ASSERT_FALSE(afterDash);
  EXPECT_EQ(afterDash.error().message(), "unexpected arguments after 'chat': --help");
  EXPECT_FALSE(cmd::parseRuntimeCLIArgs({"chat", "--bogus"}));

  // Before `chat` the options are read and what follows `chat` is left alone.
  auto before = cmd::parseRuntimeCLIArgs({"--context-policy", "legacy", "chat", "foo"});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->words, (Words{"chat", "foo"}));
}

TEST(RuntimeOptions, BoolFlagValue) {
  struct Case {
    std::string text;
    bool ok;
    bool value;
  };
  const std::vector<Case> cases = {
      {"", true, true},     {"  ", true, true},     {"1", true, true},       {" On ", true, true},
      {"YES", true, true},  {"true", true, true},   {"0", true, false},      {"no", true, false},
      {"OFF", true, false}, {"False", true, false}, {"maybe", false, false}, {"t", false, false},
  };
  for (const auto& c : cases) {
    cmd::boolFlagValue v;
    auto r = v.Set(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
    EXPECT_EQ(v.isSet, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v.String(), c.value ? "true" : "false") << c.text;
    }
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "invalid boolean value \"" + c.text + "\"");
    }
  }
}

TEST(RuntimeOptions, RoutingTableIsTheTreesCommandsAndTheEntrysOwnWords) {
  Words want = {"mcp",    "init",   "sync",   "resync",    "auth", "rules",      "skills",
                "doctor", "update", "remove", "version",   "help", "completion", "profile",
                "chat",   "--help", "-h",     "--version", "-v"};
  Words table = cmd::routingTable();
  std::ranges::sort(want);
  std::ranges::sort(table);
  EXPECT_EQ(table, want);
  for (const auto& w : want) {
    EXPECT_TRUE(cmd::isSubcommand(w)) << w;
  }
  for (const char* w : {"Version", "CHAT", "completions", "", "-V", "fix", "serve", "login"}) {
    EXPECT_FALSE(cmd::isSubcommand(w)) << w;
  }
}

TEST(RuntimeOptions, HasRuntimeOverrides) {
  EXPECT_FALSE(cmd::hasRuntimeOverrides({" ", "  ", {}, " "}));
  EXPECT_TRUE(cmd::hasRuntimeOverrides({"", "", false, ""}));
  EXPECT_TRUE(cmd::hasRuntimeOverrides({"", "", {}, "p"}));
}

// The entry with its streams captured and the prompt runner, the chat and the configuration
// replaced by recorders.
struct Harness {
  std::ostringstream out, err;
  int loads = 0;
  int prompts = 0;
  int chats = 0;
  std::string prompt;
  cmd::Config seen;

  std::string apiKey = "k";
  std::string savedKey; // the account folder's, beside an environment key
  bool terminal = true;

  int run(const Words& words, bool chatDisabled) {
    cmd::EntryEnv env;
    env.out = &out;
    env.err = &err;
    env.chatDisabled = chatDisabled;
    env.hasTerminal = [this] { return terminal; };
    env.loadConfig = [this] {
      ++loads;
      cmd::Config c;
      c.ContextPolicy = "adaptive";
      c.ContextOutputPolicy = "compact";
      c.APIKey = apiKey;
      c.SavedAPIKey = savedKey;
      return c;
    };
    env.runPrompt = [this](const cmd::Config& c, const std::string& p, std::ostream&) {
      ++prompts;
      prompt = p;
      seen = c;
      return 0;
    };
    env.runChat = [this](const cmd::Config& c, std::ostream&) {
      ++chats;
      seen = c;
      return 0;
    };
    return cmd::runEntry(words, env);
  }
};

std::string rootHelp() {
  std::ostringstream out, err;
  (void)cliapp::ExecuteWithArgs({"--help"}, out, err);
  return out.str();
}

TEST(Entry, HelpRoutes) {
  const std::string help = rootHelp();
  ASSERT_EQ(help.rfind("Quorvel CLI provides", 0), 0u);
  for (const Words& words : std::vector<Words>{{},
                                               {"--context-telemetry"},
                                               {"--help", "init"},
                                               {"-h", "fix", "bug"},
                                               {"--context-policy=legacy", "-h", "fix"},
                                               {"help"}}) {
    Harness h;
    EXPECT_EQ(h.run(words, false), 0) << testing::PrintToString(words);
    EXPECT_EQ(h.out.str(), help) << testing::PrintToString(words);
    EXPECT_EQ(h.err.str(), "");
    EXPECT_EQ(h.prompts + h.chats + h.loads, 0) << testing::PrintToString(words);
  }
  Harness init;
  EXPECT_EQ(init.run({"init", "--help"}, false), 0);
  EXPECT_EQ(init.out.str().rfind("Initialize Quorvel for the current project. This command:", 0),
            0u);
}

TEST(Entry, ChatRoutes) {
  struct Case {
    Words words;
    bool chatDisabled;
    int status;
    std::string out;
    std::string err;
    int chats;
  };
  const std::string refusal =
      "The 'quorvel chat' feature is currently under development and testing and is not yet "
      "available to customers. Use quorvel with your favorite agent instead.\n";
  const std::vector<Case> cases = {
      {{"chat", "--help"}, true, 0, "Uso: quorvel chat\n", "", 0},
      {{"chat", "-h"}, true, 0, "Uso: quorvel chat\n", "", 0},
      {{"--help", "chat"}, true, 0, "Uso: quorvel chat\n", "", 0},
      {{"chat", "--help"}, false, 0, "Uso: quorvel chat\n", "", 0},
      {{"chat", "foo"}, true, 1, "", "unexpected arguments after 'chat': foo\n", 0},
      {{"chat", "foo"}, false, 1, "", "unexpected arguments after 'chat': foo\n", 0},
      {{"chat"}, true, 1, "", refusal, 0},
      {{"--context-policy", "legacy", "chat", "extra"}, true, 1, "", refusal, 0},
      {{"chat"}, false, 0, "", "", 1},
      {{"--context-policy", "legacy", "chat", "extra"}, false, 0, "", "", 1},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.words, c.chatDisabled), c.status) << testing::PrintToString(c.words);
    EXPECT_EQ(h.out.str(), c.out) << testing::PrintToString(c.words);
    EXPECT_EQ(h.err.str(), c.err) << testing::PrintToString(c.words);
    EXPECT_EQ(h.chats, c.chats) << testing::PrintToString(c.words);
    EXPECT_EQ(h.loads, c.chats) << "the configuration is loaded once, only for the chat";
  }
}

// Without a terminal the chat would draw its screen into a pipe: it says so and ends instead.
TEST(Entry, ChatNeedsATerminal) {
  Harness h;
  h.terminal = false;
  EXPECT_EQ(h.run({"chat"}, false), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "Error: quorvel chat needs a terminal; to ask the agent without one, "
                         "run: quorvel <your question>\n");
  EXPECT_EQ(h.chats + h.loads, 0);
}

TEST(Entry, ChatGetsTheOptionsAndPublishesTheOutputPolicy) {
  Harness h;
  cmd::setRuntimeContextOutputPolicy("compact");
  ASSERT_EQ(h.run({"chat", "--context-output-policy", "OFF", "--context-telemetry-path", "t.jsonl"},
                  false),
            0);
  EXPECT_EQ(h.seen.ContextOutputPolicy, "off");
  EXPECT_EQ(h.seen.ContextTelemetryPath, "t.jsonl");
  EXPECT_EQ(cmd::currentRuntimeContextOutputPolicy(), "off");
  cmd::setRuntimeContextOutputPolicy("compact");
}

TEST(Entry, DirectPrompts) {
  struct Case {
    Words words;
    std::string prompt;
    std::string policy;
  };
  const std::vector<Case> cases = {
      {{"fix", "the", "bug"}, "fix the bug", "adaptive"},
      {{"fix  the   bug"}, "fix  the   bug", "adaptive"},
      {{"--context-policy", "LEGACY", "fix", "it"}, "fix it", "legacy"},
      {{"--", "fix"}, "fix", "adaptive"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.words, true), 0) << testing::PrintToString(c.words);
    EXPECT_EQ(h.prompts, 1);
    EXPECT_EQ(h.loads, 1);
    EXPECT_EQ(h.prompt, c.prompt);
    EXPECT_EQ(h.seen.ContextPolicy, c.policy);
  }
}

// A command's word typed without its group is questioned, not sent to the agent; a word with
// anything but flags (and a long flag's value, or set-token's key) after it is a prompt.
TEST(Entry, CommandWordsAloneAreQuestioned) {
  const std::string tail = "? (to ask the agent, write more than this one word)\n";
  const std::string shaped = "aB3xK9mQ2pL7vN4rT8wZ";
  const std::vector<std::pair<Words, std::string>> refused = {
      {{"login"}, R"(Error: "login" is not a command; did you mean "quorvel auth login")"},
      {{"LogOut"}, R"(Error: "LogOut" is not a command; did you mean "quorvel auth logout")"},
      {{"set-token", "--token=k"},
       R"(Error: "set-token" is not a command; did you mean "quorvel auth set-token")"},
      {{"status", "-v"}, R"(Error: "status" is not a command; did you mean "quorvel sync status")"},
      {{"login", "--token", "k"},
       R"(Error: "login" is not a command; did you mean "quorvel auth login")"},
      {{"login", "-token", "k"},
       R"(Error: "login" is not a command; did you mean "quorvel auth login")"},
      {{"set-token", "k"},
       R"(Error: "set-token" is not a command; did you mean "quorvel auth set-token")"},
      {{"set-token", "--api-url", "http://x", "k"},
       R"(Error: "set-token" is not a command; did you mean "quorvel auth set-token")"},
      {{"install"}, R"(Error: "install" is not a command; did you mean "quorvel mcp install")"},
      {{"uninstall", "--all", "-y"},
       R"(Error: "uninstall" is not a command; did you mean "quorvel mcp uninstall")"},
      {{"--context-policy", "legacy", "serve"},
       R"(Error: "serve" is not a command; did you mean "quorvel mcp serve")"},
      {{"list"},
       R"(Error: "list" is not a command; did you mean "quorvel mcp list" or "quorvel profile list")"},
      // The forms a key is mistyped in: the word after them is the key. After `login`,
      // `token` and `key` it must be one (the saved key, or a word shaped like a key).
      {{"login", "qv_live_8f3a9c2e7b1d4f60a5e2"},
       R"(Error: "login" is not a command; did you mean "quorvel auth login")"},
      {{"login", "--token", "k", "please"},
       R"(Error: "login" is not a command; did you mean "quorvel auth login")"},
      {{"login", "-t", "k"},
       R"(Error: "login" is not a command; did you mean "quorvel auth login")"},
      {{"token", shaped},
       R"(Error: "token" is not a command; did you mean "quorvel auth set-token")"},
      {{"Key", shaped}, R"(Error: "Key" is not a command; did you mean "quorvel auth set-token")"},
      {{"token=usage"},
       R"(Error: "token" is not a command; did you mean "quorvel auth set-token")"},
      {{"api-key", "k"},
       R"(Error: "api-key" is not a command; did you mean "quorvel auth set-token")"},
      {{"set-token=k"},
       R"(Error: "set-token" is not a command; did you mean "quorvel auth set-token")"},
      {{"settoken", "k"},
       R"(Error: "settoken" is not a command; did you mean "quorvel auth set-token")"},
      {{"set_token", "k"},
       R"(Error: "set_token" is not a command; did you mean "quorvel auth set-token")"},
  };
  for (const auto& [words, line] : refused) {
    Harness h;
    h.savedKey = "qv_live_8f3a9c2e7b1d4f60a5e2";
    EXPECT_EQ(h.run(words, true), 1) << testing::PrintToString(words);
    EXPECT_EQ(h.err.str(), line + tail);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.prompts, 0);
  }
  for (const Words& words : std::vector<Words>{{"list", "the", "files"},
                                               {"set-token", "k", "please"},
                                               {"set-token=k", "please"},
                                               {"logout=now"},
                                               {"key", "points", "of", "sync"},
                                               {"token", "usage"},
                                               {"login", "flow"},
                                               {"key", "rotation"},
                                               {"token", "test_refresh_token_expired_2"},
                                               {"logins"},
                                               {"explain", "-v"},
                                               {"status of sync"}}) {
    Harness h;
    EXPECT_EQ(h.run(words, true), 0) << testing::PrintToString(words);
    EXPECT_EQ(h.prompts, 1) << testing::PrintToString(words);
  }
}

// One typed word that is a command of the tree or a questioned word mistyped (another case, a
// letter off, two neighbours swapped, an ending added) is questioned; the ordinary words near a
// command word, and the one-word prompts people do send, go to the agent.
TEST(Entry, MistypedCommandWordsAreQuestioned) {
  const std::string tail = "? (to ask the agent, write more than this one word)\n";
  struct Case {
    Words words;
    std::string suggestion; // "" when the prompt is sent
  };
  const std::vector<Case> cases = {
      {{"snyc"}, "quorvel sync"},
      {{"Version"}, "quorvel version"},
      {{"SYNC"}, "quorvel sync"},
      {{"inti"}, "quorvel init"},
      {{"mpc"}, "quorvel mcp"},
      {{"atuh"}, "quorvel auth"},
      {{"doctr"}, "quorvel doctor"},
      {{"resycn"}, "quorvel resync"},
      {{"remvoe"}, "quorvel remove"},
      {{"udpaet"}, "quorvel update"},
      {{"skils"}, "quorvel skills"},
      {{"porfile"}, "quorvel profile"},
      {{"snyc", "--force"}, "quorvel sync"},
      {{"versions"}, "quorvel version"},
      {{"profiler"}, "quorvel profile"},
      {{"logut"}, "\"quorvel auth logout\""},
      {{"instal"}, "\"quorvel mcp install\""},
      {{"Uninstal"}, "\"quorvel mcp uninstall\""},
      {{"stauts"}, "\"quorvel sync status\""},
      {{"sever"}, "\"quorvel mcp serve\""},
      {{"docker"}, ""},
      {{"async"}, ""},
      {{"unit"}, ""},
      {{"routes"}, ""},
      {{"chart"}, ""},
      {{"remote"}, ""},
      {{"what"}, ""},
      {{"that"}, ""},
      {{"cat"}, ""},
      {{"server"}, ""},
      {{"Static"}, ""},
      {{"tests"}, ""},
      {{"refactor"}, ""},
      {{"explain"}, ""},
      {{"lint"}, ""},
      {{"review"}, ""},
      {{"debug"}, ""},
      {{"cleanup"}, ""},
      {{"syncing"}, ""},
      {{"hello"}, ""},
      {{"gcp"}, ""},
      {{"tcp"}, ""},
      {{"cmp"}, ""},
      {{"dist"}, ""},
      {{"hist"}, ""},
      {{"authz"}, ""},
      {{"authn"}, ""},
      {{"statsd"}, ""},
      {{"servlet"}, ""},
      {{"logon"}, ""},
      // Two edits from a name of four letters, or three from a longer one.
      {{"snycs"}, ""},
      {{"udpaetx"}, ""},
      {{"snyc", "the", "docs"}, ""},
  };
  for (const Case& c : cases) {
    Harness h;
    const int status = h.run(c.words, true);
    const std::string row = testing::PrintToString(c.words);
    if (c.suggestion.empty()) {
      EXPECT_EQ(status, 0) << row;
      EXPECT_EQ(h.err.str(), "") << row;
      EXPECT_EQ(h.prompts, 1) << row;
      continue;
    }
    EXPECT_EQ(status, 1) << row;
    EXPECT_EQ(h.err.str(),
              "Error: \"" + c.words[0] + "\" is not a command; did you mean " + c.suggestion + tail)
        << row;
    EXPECT_EQ(h.prompts + h.loads, 0) << row;
  }
}

// A prompt that holds a known key (the saved one, or the environment's), or a short one with a
// word shaped like a key, is not sent: the key would reach the service, the conversation
// history and the agent's context. What people paste into questions (hashes, UUIDs, test names,
// identifiers) is not shaped like a key; a random mix of letters and digits is.
TEST(Entry, PromptsHoldingAKeyAreNotSent) {
  const std::string saved = "qv_live_8f3a9c2e7b1d4f60a5e2";
  const std::string env = "qv_live_51c0e9d2a7b34f8e6d1a";
  const std::string holdsSaved = "Error: this prompt holds your saved key, so it was not sent. "
                                 "Ask again without the key; to save another key, run "
                                 "\"quorvel auth set-token KEY\".\n";
  const std::string holdsEnv = "Error: this prompt holds your key (QUORVEL_API_KEY), so it was "
                               "not sent. Ask again without the key; to save another key, run "
                               "\"quorvel auth set-token KEY\".\n";
  const std::string shaped =
      "Error: a word of this prompt is shaped like a key, so it was not sent; if this is a key, "
      "run `quorvel auth set-token KEY`. To ask the agent, write the question in more words.\n";
  struct Case {
    Words words;
    std::string err; // "" when the prompt is sent
  };
  const std::vector<Case> cases = {
      {{"please", "deploy", "with", "the", "key", saved, "today"}, holdsSaved},
      {{"why does " + saved + " fail?"}, holdsSaved},
      {{"is", env, "still", "valid", "for", "this", "org"}, holdsEnv},
      // Key shapes: the service's own form, generated tokens, an access key id.
      {{"qv_live_0a1b2c3d4e5f60718293a4b5"}, shaped},
      {{"ab12cd34ef56gh78ij90kl"}, shaped},
      {{"use", "sk-proj-4f9a8b7c6d5e4f3a2b1c", "now"}, shaped},
      {{"AKIA_1234567890ABCDEFGH"}, shaped},
      {{"check", "AKIAIOSFODNN7EXAMPLE"}, shaped},
      {{"explain", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"}, shaped},
      {{"debug", "aB3xK9mQ2pL7vN4rT8wZ"}, shaped},
      {{"try", "kqzt7mvxw3plrn9bhsdf2"}, shaped},
      {{"glpat-x7Kq2mZ9vL4pR8nT1wYb"}, shaped},
      {{"read", "Yk3Jb9Qp_Lm2Vx8Rt-Wn5Hc"}, shaped},
      {{"sha", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08abcd1234"}, shaped},
      // Look-alikes: a commit, a content hash, a UUID, test names and identifiers.
      {{"explain", "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3"}, ""},
      {{"explain", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}, ""},
      {{"debug", "550e8400-e29b-41d4-a716-446655440000"}, ""},
      {{"fix", "test_okp_ed25519_jwk_fails_on_invalid_json"}, ""},
      {{"explain", "handleOAuth2CallbackRequest"}, ""},
      {{"fix", "test_ecdh_1pu_decryption_with_json_serialization"}, ""},
      {{"fix", "test_rfc9207_disabled_success_no_iss"}, ""},
      {{"run", "_modernize_event_3_to_4"}, ""},
      {{"explain", "HTTP2ServerSessionFactory"}, ""},
      {{"fix", "test-rsa-oaep-256-decrypt"}, ""},
      {{"fix", "test_upload_checkpoint_records"}, ""},
      {{"explain", "isBase64URLSupported"}, ""},
      {{"explain", "msapplication-square150x150logo"}, ""},
      // Names infrastructure generates: a pod, a traceparent, AWS resources, a ULID, a stamp.
      {{"logs", "api-7d9c8b6f5d-x2x9q"}, ""},
      {{"logs", "backup-28374650-x7k2p"}, ""},
      {{"logs", "migrate-28374650-x7k2p"}, ""},
      {{"logs", "nightly-backup-28374650-x7k2p"}, ""},
      {{"trace", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}, ""},
      {{"trace", "1-5759e988-bd862e3fe1be46a994272793"}, ""},
      {{"trace", "Root=1-5759e988-bd862e3fe1be46a994272793"}, ""},
      {{"why", "vpc-0a1b2c3d4e5f67890"}, ""},
      {{"inspect", "sg-0123456789abcdef0"}, ""},
      {{"inspect", "i-0a1b2c3d"}, ""},
      {{"trace", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, ""},
      {{"restore", "backup-2024-01-15T10-30-00Z"}, ""},
      // A nanoid cannot be told from a token: it stays refused.
      {{"lookup", "V1StGXR8_Z5jdHi6B-myT"}, shaped},
      // A scheduled minute before a token is no pod: a pod's last piece is five characters.
      {{"logs", "backup-28374650-aB3xK9mQ2pL7vN4rT8wZ"}, shaped},
      // The known keys in the generated names' shapes are still refused.
      {{"logs", saved + "-x2x9q"}, holdsSaved},
      {{"why", "vpc-" + env}, holdsEnv},
      // Letters only, digits only, short, a path, or a longer question.
      {{"what", "is", "12345678901234567890123"}, ""},
      {{"explain", "abc123"}, ""},
      {{"explain", "src/cmd/run/prompt_guard_2024.cpp"}, ""},
      {{"what", "does", "ab12cd34ef56gh78ij90kl", "mean", "here"}, ""},
  };
  for (const Case& c : cases) {
    Harness h;
    h.apiKey = env;
    h.savedKey = saved;
    EXPECT_EQ(h.run(c.words, true), c.err.empty() ? 0 : 1) << testing::PrintToString(c.words);
    EXPECT_EQ(h.err.str(), c.err) << testing::PrintToString(c.words);
    EXPECT_EQ(h.prompts, c.err.empty() ? 1 : 0) << testing::PrintToString(c.words);
  }
}

// Without a key a prompt stops before the runner: nothing is sent.
TEST(Entry, PromptWithoutAKeyStops) {
  for (const char* key : {"", "  "}) {
    Harness h;
    h.apiKey = key;
    EXPECT_EQ(h.run({"explain", "sync"}, true), 1);
    EXPECT_EQ(h.err.str(), "Error: not authenticated — run 'quorvel auth login' first\n");
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.prompts, 0);
  }
}

TEST(Entry, CommandTreeRoutes) {
  struct Case {
    Words words;
    int status;
    std::string outPrefix;
    std::string errPrefix;
  };
  cliapp::SetBuildInfo("", "", "");
  const std::vector<Case> cases = {
      {{"version"}, 0, "quorvel dev (commit: unknown, built: unknown)\n", ""},
      {{"--version"}, 0, "quorvel dev\n", ""},
      {{"-v"}, 0, "quorvel dev\n", ""},
      {{"completion"}, 1, "", "Error: unknown command \"completion\" for \"quorvel\"\n"},
      {{"--context-output-policy", "compact", "sync"},
       1,
       "",
       "runtime context flags are supported only for direct prompts and 'quorvel chat'\n"},
      {{"--context-telemetry", "version"},
       1,
       "",
       "runtime context flags are supported only for direct prompts and 'quorvel chat'\n"},
      {{"--context-telemetry=maybe", "x"},
       1,
       "",
       "invalid boolean value \"maybe\" for -context-telemetry: invalid boolean value "
       "\"maybe\"\n"},
      {{"auth", "set-token", "a", "b"}, 1, "", "Error: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.words, false), c.status) << testing::PrintToString(c.words);
    EXPECT_EQ(h.out.str().rfind(c.outPrefix, 0), 0u) << h.out.str();
    EXPECT_EQ(h.err.str().rfind(c.errPrefix, 0), 0u) << h.err.str();
    if (c.outPrefix.empty()) {
      EXPECT_EQ(h.out.str(), "");
    }
    EXPECT_EQ(h.prompts + h.chats + h.loads, 0);
  }
}

TEST(Entry, EveryCommandOfTheTreeRoutesToTheTree) {
  // A command the routing table did not know would become a direct prompt.
  for (const platform::cli::Command* c : cliapp::RootCommand().commands()) {
    Harness h;
    EXPECT_EQ(h.run({c->name(), "--help"}, false), 0) << c->name();
    EXPECT_EQ(h.prompts + h.chats + h.loads, 0) << c->name();
    EXPECT_NE(h.out.str(), "") << c->name();
  }
}

TEST(Entry, PlaceholdersUntilTheRunnersExist) {
  std::ostringstream out, err;
  cmd::EntryEnv env;
  env.out = &out;
  env.err = &err;
  env.loadConfig = [] {
    cmd::Config c;
    c.APIKey = "k";
    return c;
  };
  // The prompt reaches the runner, whose first run fails without a service address.
  EXPECT_EQ(cmd::runEntry({"fix", "it"}, env), 1);
  EXPECT_TRUE(out.str().starts_with("\nError: ")) << out.str();
  EXPECT_EQ(err.str(), "");
  out.str("");
  EXPECT_EQ(cmd::runEntry({"chat"}, env), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "the chat is not available yet\n");
  // An empty configured policy is published as "off".
  EXPECT_EQ(cmd::currentRuntimeContextOutputPolicy(), "off");
  cmd::setRuntimeContextOutputPolicy("compact");
}

} // namespace
