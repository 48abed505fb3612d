#pragma once
// Structural XML edits: the document is read into a small element tree, changed, and written
// again in one fixed layout (declaration, two-space indent, DTD dropped). Comments and
// processing instructions are kept where they stand, commented-out elements included.
// Qualified names (android:name, xmlns:android) are kept as written; paths compare local names,
// except that an attribute named with its prefix (@android:label) is that attribute as written,
// and an element name may hold dots (<java.version>). A result that would not read back as
// namespace-well-formed XML (a duplicate attribute, an undeclared prefix) is not written.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "edit/kv_edit.h"

namespace edit {

struct xmlAttr {
  std::string Name; // qualified, as written
  std::string Value;
};

struct xmlNode {
  std::string Name; // qualified, as written
  std::vector<xmlAttr> Attrs;
  // Child elements and comments in document order; paths see the elements only.
  std::vector<std::unique_ptr<xmlNode>> Children;
  // The non-blank character-data pieces, concatenated; a comment's own text; a processing
  // instruction's data (its target is the Name).
  std::string Text;
  bool Comment = false;
  bool Instruction = false;
  // Character data as read, blank pieces included, so mixed content keeps its order: `Lead` is
  // what stands just before this element inside its parent, `Tail` what follows the last child
  // element (all of the element's character data when it has no children).
  std::string Lead;
  std::string Tail;
  // The root only: the comments and processing instructions before and after it in the
  // document, as written.
  std::vector<std::string> Before;
  std::vector<std::string> After;
};

// Each edit takes the file's text and answers the new text; `displayPath` names the file in
// messages. Sets (or, with `remove`, deletes) the element text or attribute at a dotted path
// whose first segment is the root's local name; "@name" as the last segment addresses an
// attribute.
base::Result<std::string> updateXML(std::string_view text, std::string_view displayPath,
                                    std::string_view elementPath, std::string_view value,
                                    bool remove);
// Merges an object ("@name" keys are attributes, others child elements) into the root; a merge
// that fails anywhere changes nothing.
base::Result<std::string> mergeXML(std::string_view text, std::string_view displayPath,
                                   const nlohmann::json& object);

base::Result<std::unique_ptr<xmlNode>> parseXML(std::string_view content);
base::Result<void> updateXMLNode(xmlNode& node, const std::vector<std::string>& segments,
                                 std::string_view value, bool remove);
base::Result<void> updateXMLAttr(xmlNode& node, std::string_view name, std::string_view value,
                                 bool remove);
base::Result<void> mergeXMLNode(xmlNode& node, const nlohmann::json& object);
base::Result<std::string> marshalXML(const xmlNode& root);
base::Result<void> writeXMLNode(std::string& out, const xmlNode& node, int depth);
// Index of the first child element whose local name is `name`, or -1.
int xmlChildIndex(const xmlNode& node, std::string_view name);
// Sets the first attribute named `name`: as written when `name` has a prefix, else by local
// name; appends a new one when there is none.
void appendOrReplaceXMLAttr(xmlNode& node, std::string_view name, std::string_view value);

} // namespace edit
