// Writes the module's type-stub file to standard output: the text generated from the
// declaration records, then the files named on the command line (the hand-kept declarations
// of what has no record: module functions, constants and EEGData).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "python/stubgen/stub_gen.hpp"

int main(int argc, char** argv) {
  std::cout << restiva_sdk::python::stubs::generate_stub();
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 1;
    }
    std::cout << in.rdbuf();
  }
  return std::cout ? 0 : 1;
}
