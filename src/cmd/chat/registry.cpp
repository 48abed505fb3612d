/*
 * Keeps the chat's slash-command catalogue in two maps keyed by name: one holds the entries, the
 * other the rank of where each came from. Built-ins go in at rank 0 and are reserved. The
 * service's skills, system commands and workflows pass through storeService, which never lets a
 * lower rank replace a higher one, so the final catalogue does not depend on the order the lists
 * arrive in. Search and All copy entries back out, ordered by how well they match or by category.
 * Descriptions are flattened and cut by catalogueDescription before they are stored.
 */
#include "cmd/chat/registry.h"

#include <algorithm>
#include <iostream>

#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/run/client.h"

namespace cmd {
namespace {

// Sort key for All. Any category not named here sorts after Skills at 4.
int categoryRank(std::string_view category) {
  if (category == "Commands")
    return 0;
  if (category == "System")
    return 1;
  if (category == "Workflows")
    return 2;
  if (category == "Skills")
    return 3;
  return 4;
}

// Triggers may arrive with or without the slash: "deploy" becomes "/deploy", and "/deploy" stays
// as it is.
std::string commandName(std::string_view trigger) {
  if (base::hasPrefix(trigger, "/"))
    return std::string(trigger);
  return "/" + std::string(trigger);
}

} // namespace

std::string catalogueDescription(std::string_view description, std::string_view suffix) {
  std::string d = base::replaceAll(description, "\n", " ");
  // Example: a 100-byte ASCII description keeps bytes 0–76 plus "..." (80 bytes), then the suffix.
  // If byte 77 continues a multi-byte character, the cut moves back to that character's lead byte,
  // so the character is dropped whole.
  if (d.size() > 80) {
    size_t cut = 77;
    // Back up to the start of a character so the cut never splits one.
    while (cut > 0 && (static_cast<unsigned char>(d[cut]) & 0xC0) == 0x80)
      --cut;
    d = d.substr(0, cut) + "...";
  }
  return d + std::string(suffix);
}

// The name is copied before `c` is moved into commands_. insert_or_assign makes a later store of
// the same name replace both its rank and its entry.
void CommandRegistry::store(Command c, int rank) {
  std::string name = c.Name;
  ranks_.insert_or_assign(name, rank);
  commands_.insert_or_assign(std::move(name), std::move(c));
}

void CommandRegistry::RegisterBuiltin(std::string_view name, std::string_view description) {
  store({std::string(name), std::string(description), "Commands", false, ""}, kBuiltinRank);
}

void CommandRegistry::RegisterSystem(std::string_view name, std::string_view description) {
  store({std::string(name), std::string(description), "System", false, ""}, kBuiltinRank);
}

// A name is reserved only when its stored rank is kBuiltinRank, which RegisterBuiltin and
// RegisterSystem both use.
bool CommandRegistry::reserved(const std::string& name) const {
  auto it = ranks_.find(name);
  return it != ranks_.end() && it->second == kBuiltinRank;
}

// The lists arrive in any order; of one name, a workflow wins over a system command and that
// over a skill, as if they had come in that order.
void CommandRegistry::storeService(Command c, int rank) {
  // An equal rank replaces, so a later entry of the same kind and name wins. Example: a system
  // command (2) already stored makes a skill (1) of that name return here, while a workflow (3)
  // replaces it.
  auto it = ranks_.find(c.Name);
  if (it != ranks_.end() && it->second > rank)
    return;
  store(std::move(c), rank);
}

std::vector<std::string> CommandRegistry::AddSkills(const std::vector<Skill>& skills) {
  std::vector<std::string> warnings;
  for (const Skill& s : skills) {
    std::string name = commandName(s.Trigger);
    // A skill or workflow that tries to take a reserved name is skipped with a warning; system
    // commands are skipped silently below.
    if (reserved(name)) {
      warnings.push_back("Warning: Skill " + base::goQuote(s.Name) +
                         " tried to override reserved command " + base::goQuote(name) +
                         ". Ignoring.");
      continue;
    }
    storeService(
        {name, catalogueDescription(s.Description, " (Organization)"), "Skills", true, s.ID}, 1);
  }
  return warnings;
}

void CommandRegistry::AddSystemCommands(const std::vector<SystemCommand>& commands) {
  for (const SystemCommand& s : commands) {
    std::string name = commandName(s.Trigger);
    if (reserved(name))
      continue;
    storeService({name, catalogueDescription(s.Description, " (System)"), "System", true, s.ID}, 2);
  }
}

std::vector<std::string> CommandRegistry::AddWorkflows(const std::vector<Workflow>& workflows) {
  std::vector<std::string> warnings;
  for (const Workflow& w : workflows) {
    std::string name = commandName(w.Trigger);
    if (reserved(name)) {
      warnings.push_back("Warning: Workflow " + base::goQuote(w.Name) +
                         " tried to override reserved command " + base::goQuote(name) +
                         ". Ignoring.");
      continue;
    }
    // Workflows are stored as non-skills with an empty SkillID.
    storeService({name, catalogueDescription(w.Description, " (Workflow)"), "Workflows", false, ""},
                 3);
  }
  return warnings;
}

// An empty query returns every entry in All's category order instead of match order.
std::vector<Command> CommandRegistry::Search(std::string_view query) const {
  if (query.empty())
    return All();
  std::string q = base::toLowerUnicode(query);
  struct ranked {
    int group;
    std::string lower;
    // Points into commands_, which Search, being const, leaves untouched until the copies are
    // made.
    const Command* c;
  };
  std::vector<ranked> kept;
  for (const auto& [name, c] : commands_) {
    std::string lower = base::toLowerUnicode(name);
    if (!base::contains(lower, q))
      continue;
    // Example with query "/diff": "/diff" is group 0, "/diffstat" group 1, and "/git/diff" group
    // 2. Names carry a leading "/", so a query without one lands only in group 2.
    int group = lower == q ? 0 : base::hasPrefix(lower, q) ? 1 : 2;
    kept.push_back({group, std::move(lower), &c});
  }
  std::ranges::sort(kept, [](const ranked& a, const ranked& b) {
    if (a.group != b.group)
      return a.group < b.group;
    return a.lower < b.lower;
  });
  std::vector<Command> out;
  out.reserve(kept.size());
  for (const ranked& r : kept)
    out.push_back(*r.c);
  return out;
}

std::vector<Command> CommandRegistry::All() const {
  std::vector<Command> out;
  out.reserve(commands_.size());
  for (const auto& [name, c] : commands_)
    out.push_back(c);
  // Iterating the map already yields names in order, so the stable sort keeps that order within
  // each category.
  std::ranges::stable_sort(out, [](const Command& a, const Command& b) {
    int ra = categoryRank(a.Category), rb = categoryRank(b.Category);
    if (ra != rb)
      return ra < rb;
    return a.Name < b.Name;
  });
  return out;
}

// The transparent comparator lets a string_view look the name up without building a string.
std::optional<Command> CommandRegistry::Get(std::string_view name) const {
  auto it = commands_.find(name);
  if (it == commands_.end())
    return std::nullopt;
  return it->second;
}

std::shared_ptr<CommandRegistry> NewCommandRegistry(std::shared_ptr<Client> client) {
  return std::make_shared<CommandRegistry>(std::move(client));
}

} // namespace cmd
