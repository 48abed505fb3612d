// One declaration upsert of a real file, for the seeded trials of script_trials.py.
//
//   script_trials VERB FILE NAME SHOWN < TEXT   prints the file afterwards, or "ERROR: " and the
//                                               refusal; a note of the answer first as "NOTE: "
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "edit/lang_decls.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: script_trials VERB FILE NAME SHOWN < TEXT\n";
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  std::stringstream text, declaration;
  text << file.rdbuf();
  declaration << std::cin.rdbuf();
  std::string note;
  auto r = edit::upsertDeclaration(argv[1], text.str(), argv[4], argv[3], declaration.str(), &note);
  if (!r) {
    std::cout << "ERROR: " << r.error().message() << "\n";
    return 1;
  }
  if (!note.empty())
    std::cout << "NOTE: " << note << "\n";
  std::cout << *r;
  return 0;
}
