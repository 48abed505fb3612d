#pragma once
// What the content checks' tests share: a verdict taken whole, in pieces and beside another use
// of the bytes, and the output of the tools that make real keys.
#include <stdio.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/secret_files.h"

namespace secrettest {

// The verdict of the whole text and of the text fed in pieces of `piece` bytes.
inline void expectVerdict(const std::string& content, bool secret, const std::string& name,
                          size_t piece = 7) {
  EXPECT_EQ(base::mayHoldSecretContent(content), secret) << name;
  base::SecretContentScan scan;
  for (size_t i = 0; i < content.size(); i += piece)
    scan.feed(std::string_view(content).substr(i, piece));
  EXPECT_EQ(scan.finish(), secret) << name << " (in pieces)";
  // And with another use of the bytes riding on the pass: it sees them all when no key stops it.
  std::string seen;
  EXPECT_EQ(base::mayHoldSecretContent(content, [&seen](std::string_view p) { seen += p; }), secret)
      << name << " (alongside)";
  if (!secret) {
    EXPECT_EQ(seen, content) << name;
  }
}

// The output of a shell command; empty when it fails.
inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
      out.append(buf, n);
    if (pclose(p) != 0)
      out.clear();
  }
  return out;
}

} // namespace secrettest
