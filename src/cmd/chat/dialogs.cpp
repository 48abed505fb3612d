// The model, permission-mode and persona dialogs: keys and boxes. Model and permission choices
// are saved as the user's defaults; the persona lasts for the chat.
#include "cmd/chat/dialogs.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/chat/dialog_box.h"
#include "cmd/chat/model.h"
#include "cmd/run/config.h"
#include "cmd/runner/styles.h"

namespace cmd {

namespace term = platform::terminal;

namespace {

constexpr int kSelectionColour = 12; // border and highlight background
constexpr int kModelBoxWidth = 72;
constexpr int kWideBoxWidth = 92;
constexpr int kModelDigits = 6;
constexpr int kPermissionsDigits = 2;
constexpr int kPersonaDigits = 9;

// The saved mode string; any other saved value is shown as Default.
constexpr std::string_view kFullAccess = "full_access";
// Index 1 is saved as full_access and index 0 as "default", so the order of these texts matters.
constexpr std::string_view kPermissionTexts[] = {
    "Default (current): Rivez can read and edit files in the current workspace, and run "
    "commands. Approval is required to access the internet or edit other files.",
    "Full Access: Rivez can edit files outside this workspace and access the internet without "
    "asking for approval. Exercise caution when using.",
};

bool isFullAccess(std::string_view mode) {
  // Trimmed and case-folded, so " FULL_ACCESS " counts too.
  return base::equalFold(base::trimSpace(mode), kFullAccess);
}

// A command that only reports `output` on the next turn of the event loop.
Cmd report(std::string output, bool neutralised = false) {
  // The output is moved into the closure because the command runs later, after this call returns.
  return [output = std::move(output), neutralised]() -> Msg {
    commandResultMsg msg;
    msg.output = output;
    msg.neutralised = neutralised;
    return msg;
  };
}

// Moves `choice` among `count` options for Tab, Down and Up, wrapping at both ends; true when
// the key was one of them.
bool moveHighlight(const term::Key& key, int& choice, int count) {
  // Guards the modulo below against a zero count.
  if (count <= 0)
    return false;
  switch (key.type) {
  case term::KeyType::Tab:
  case term::KeyType::Down:
    choice = (choice + 1) % count;
    return true;
  case term::KeyType::Up:
    // Adding count keeps the result non-negative: Up from 0 of 3 gives (0 − 1 + 3) % 3 = 2.
    choice = (choice - 1 + count) % count;
    return true;
  default:
    return false;
  }
}

// Moves the highlight for `key`; true when the key confirms the highlighted option (Enter, or
// a digit that picked it).
bool selectionKey(const term::Key& key, int& choice, int count, int maxDigit) {
  // Movement keys only move the highlight and never confirm.
  if (moveHighlight(key, choice, count))
    return false;
  if (key.type == term::KeyType::Enter)
    return true;
  // A digit both moves the highlight and confirms.
  if (auto digit = dialogDigitChoice(key, maxDigit, count)) {
    choice = *digit;
    return true;
  }
  return false;
}

// The body of a selection dialog: title, the current value in bold, the options, the keys.
std::string selectionBody(std::string_view title, std::string_view current,
                          std::string_view options, std::string_view digits) {
  return fmt::format("{}\n\nCurrent: {}\n\n{}\nUse ↑/↓ and Enter (or {}). Esc to cancel.", title,
                     term::Style().bold().render(current), options, digits);
}

} // namespace

// Returns a zero-based index. With maxDigit 6 and count 4, '3' gives 2, while '5' and '0' give
// nothing.
std::optional<int> dialogDigitChoice(const term::Key& key, int maxDigit, int count) {
  if (key.type != term::KeyType::Runes || key.paste || key.alt || key.runes.size() != 1)
    return std::nullopt;
  int digit = key.runes[0] - '0';
  if (digit < 1 || digit > 9 || digit > maxDigit || digit > count)
    return std::nullopt;
  return digit - 1;
}

// ---------------------------------------------------------------------------------------
// Model

Cmd model::handleModelSelectionKey(const term::Key& key) {
  // With no options, the dialog closes without a change.
  if (modelOptions.empty()) {
    state = approvalNone;
    return {};
  }
  int count = static_cast<int>(modelOptions.size());
  // Clamped in case the list got shorter since the choice was last set.
  modelChoice = std::clamp(modelChoice, 0, count - 1);
  if (!selectionKey(key, modelChoice, count, kModelDigits))
    return {};

  std::string name = modelOptions[static_cast<size_t>(modelChoice)];
  // The dialog closes and its options are cleared before the save. The config and the client take
  // the new model only when the save succeeds.
  state = approvalNone;
  modelOptions.clear();
  if (auto saved = saveDefaultModel(name); !saved)
    return report("Error saving model: " + saved.error().message());
  config.Model = name;
  if (client)
    client->SetModel(name);
  return report("Active model set to " + name);
}

std::string model::renderModelPrompt() const {
  std::string options;
  for (size_t i = 0; i < modelOptions.size(); ++i) {
    bool on = static_cast<int>(i) == modelChoice;
    // Each line shows its 1-based number, the marker and the name with terminal controls stripped,
    // indented 2 columns.
    options += renderDialogOption(fmt::format("{}. {}{}", i + 1, dialogMarker(on),
                                              base::stripTerminalControls(modelOptions[i])),
                                  on, 2, kSelectionColour, kModelBoxWidth);
  }
  std::string current = base::trimSpace(config.Model);
  // A blank configured model is shown as "auto".
  if (current.empty())
    current = "auto";
  return renderDialogBox(
      selectionBody("Update Model", base::stripTerminalControls(current), options, "1-6"),
      kSelectionColour, kModelBoxWidth, width);
}

// ---------------------------------------------------------------------------------------
// Permissions

Cmd model::handlePermissionsSelectionKey(const term::Key& key) {
  // The count comes from the table at compile time, so it is 2.
  constexpr int count = std::size(kPermissionTexts);
  permissionsChoice = std::clamp(permissionsChoice, 0, count - 1);
  if (!selectionKey(key, permissionsChoice, count, kPermissionsDigits))
    return {};

  std::string mode = permissionsChoice == 1 ? std::string(kFullAccess) : "default";
  // The dialog closes whether or not the save succeeds. The config changes only on success.
  state = approvalNone;
  if (auto saved = savePermissions(mode); !saved)
    return report("Error saving permissions: " + saved.error().message());
  config.Permissions = mode;
  return report(std::string("Model permissions updated: ") +
                (mode == kFullAccess ? "Full Access" : "Default"));
}

std::string model::renderPermissionsPrompt() const {
  std::string options;
  for (int i = 0; i < static_cast<int>(std::size(kPermissionTexts)); ++i) {
    bool on = i == permissionsChoice;
    options += renderDialogOption(
        fmt::format("{} {}. {}", dialogMarker(on), i + 1, kPermissionTexts[static_cast<size_t>(i)]),
        on, 1, kSelectionColour, kWideBoxWidth);
  }
  // The current mode is read from the config, so an unknown value is shown as Default.
  std::string_view current = isFullAccess(config.Permissions) ? "Full Access" : "Default";
  return renderDialogBox(selectionBody("Update Model Permissions", current, options, "1-2"),
                         kSelectionColour, kWideBoxWidth, width);
}

// ---------------------------------------------------------------------------------------
// Persona

Cmd model::handlePersonaSelectionKey(const term::Key& key) {
  if (personaOptions.empty()) {
    state = approvalNone;
    return {};
  }
  int count = static_cast<int>(personaOptions.size());
  personaChoice = std::clamp(personaChoice, 0, count - 1);
  if (!selectionKey(key, personaChoice, count, kPersonaDigits))
    return {};

  // Copied by value, so it still holds after personaOptions.clear() below.
  AgentProfile chosen = personaOptions[static_cast<size_t>(personaChoice)];
  // The persona only goes to the client and is not saved. Without a client, only the message is
  // reported.
  if (client)
    client->SetAgentProfileSlug(chosen.Slug);
  state = approvalNone;
  personaOptions.clear();
  return report(fmt::format("\n✅ Active persona set to {} ({})",
                            accentStyle().render(base::stripTerminalControls(chosen.Name)),
                            base::stripTerminalControls(chosen.Slug)),
                true);
}

std::string model::renderPersonaPrompt() const {
  // Without a client no slug is active, so no line is marked and "org-default" is shown.
  std::string active = client ? client->config().AgentProfileSlug : std::string();
  std::string options;
  for (size_t i = 0; i < personaOptions.size(); ++i) {
    const AgentProfile& p = personaOptions[i];
    bool on = static_cast<int>(i) == personaChoice;
    // The option whose slug matches the client's current one carries the [ACTIVE] tag.
    std::string mark = p.Slug == active ? " " + accentStyle().render("[ACTIVE]") : "";
    options += renderDialogOption(fmt::format("{} {}. {}: {}{}", dialogMarker(on), i + 1,
                                              base::stripTerminalControls(p.Slug),
                                              base::stripTerminalControls(p.Description), mark),
                                  on, 1, kSelectionColour, kWideBoxWidth);
  }
  std::string current = active.empty() ? "org-default" : base::stripTerminalControls(active);
  return renderDialogBox(selectionBody("Select Agent Persona", current, options, "1-9"),
                         kSelectionColour, kWideBoxWidth, width);
}

} // namespace cmd
