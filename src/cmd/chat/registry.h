#pragma once
// The chat's catalogue of slash commands: the built-ins registered at launch and the skills,
// system commands and workflows the service publishes for the project. Filled once before the
// chat starts, then only read (suggestions while typing, lookup on submit).
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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
  // Adds the service's skills, system commands and workflows; names already present (the
  // built-ins) are kept. Failed requests and refused names print a warning line on `out`.
  // Never fails.
  base::Result<void> LoadSkills(const base::Context& ctx, std::ostream& out);
  base::Result<void> LoadSkills(const base::Context& ctx);
  // Entries whose lower-cased name contains the lower-cased query: the equal name first, then
  // names that begin with the query, then the rest, each group by lower-cased name.
  std::vector<Command> Search(std::string_view query) const;
  // By category (Commands, System, Workflows, Skills), then by name.
  std::vector<Command> All() const;
  // Exact lookup, case included.
  std::optional<Command> Get(std::string_view name) const;

private:
  void store(Command c);
  std::map<std::string, Command, std::less<>> commands_;
  std::shared_ptr<Client> client_;
};

std::shared_ptr<CommandRegistry> NewCommandRegistry(std::shared_ptr<Client> client);

// A catalogue description on one line: line breaks as blanks, cut to 77 bytes plus "..." when
// longer than 80 bytes (never inside a character), then the category suffix.
std::string catalogueDescription(std::string_view description, std::string_view suffix);

} // namespace cmd
