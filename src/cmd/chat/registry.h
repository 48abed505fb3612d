#pragma once
// The chat's catalogue of slash commands: the built-ins registered at launch and the skills,
// system commands and workflows the service publishes for the project. The chat adds the
// service's lists as they arrive in the background; everything else only reads it (suggestions
// while typing, lookup on submit), all on the chat's own thread.
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/run/records.h"

namespace cmd {

class Client;

struct Command {
  std::string Name;        // the typed word, always beginning with "/"
  std::string Description; // one line beside the name in the suggestions
  std::string Category;    // "Commands", "System", "Workflows" or "Skills"
  bool IsSkill = false;    // runs through the service's skill execution with SkillID
  std::string SkillID;

  bool operator==(const Command&) const = default;
};

class CommandRegistry {
public:
  explicit CommandRegistry(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  void RegisterBuiltin(std::string_view name, std::string_view description);
  void RegisterSystem(std::string_view name, std::string_view description);
  // Add the service's skills, system commands and workflows, one list each as the chat's
  // background requests bring them; the built-ins keep their names. The returned lines are
  // the warnings for names that would override a built-in.
  std::vector<std::string> AddSkills(const std::vector<Skill>& skills);
  void AddSystemCommands(const std::vector<SystemCommand>& commands);
  std::vector<std::string> AddWorkflows(const std::vector<Workflow>& workflows);
  // Entries whose lower-cased name contains the lower-cased query: the equal name first, then
  // names that begin with the query, then the rest, each group by lower-cased name.
  std::vector<Command> Search(std::string_view query) const;
  // By category (Commands, System, Workflows, Skills), then by name.
  std::vector<Command> All() const;
  // Exact lookup, case included.
  std::optional<Command> Get(std::string_view name) const;

private:
  static constexpr int kBuiltinRank = 0;
  void store(Command c, int rank);
  void storeService(Command c, int rank);
  bool reserved(const std::string& name) const;
  std::map<std::string, Command, std::less<>> commands_;
  // Where each name came from: 0 built-in, then skill 1, system command 2, workflow 3.
  std::map<std::string, int, std::less<>> ranks_;
  std::shared_ptr<Client> client_;
};

std::shared_ptr<CommandRegistry> NewCommandRegistry(std::shared_ptr<Client> client);

// A catalogue description on one line: line breaks as blanks, cut to 77 bytes plus "..." when
// longer than 80 bytes (never inside a character), then the category suffix.
std::string catalogueDescription(std::string_view description, std::string_view suffix);

} // namespace cmd
