/*
 * Runs each filesystem action listed in the file named by QV_CMDS against the root QV_ROOT,
 * skipping the test unless both are set, and prints each result's first 300 characters or its
 * error message.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iostream>
#include "base/hash.h"
#include "cmd/runtime/runtime.h"
TEST(Scratch, Run) {
  const char* root = std::getenv("QV_ROOT");
  const char* cmds = std::getenv("QV_CMDS");
  if (!root || !cmds) GTEST_SKIP();
  std::ifstream in(cmds);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string verb, path, name, textFile;
    ls >> verb >> path >> name >> textFile;
    std::ifstream tf(textFile);
    std::stringstream ss; ss << tf.rdbuf();
    // A name of "-" is left out along with its space, giving verb, path and the base64 of the text
    // file's contents.
    std::string cmd = verb + " " + path + " " + (name == "-" ? "" : name + " ") + base::base64Encode(ss.str());
    auto r = cmd::executeFilesystemActionRaw(cmd, std::filesystem::path(root));
    std::cout << "== " << verb << " " << path << " " << name << "\n" << (r ? r.value().substr(0, 300) : "ERROR: " + r.error().message()) << "\n";
  }
}
