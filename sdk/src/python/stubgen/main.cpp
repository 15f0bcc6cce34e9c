// Writes the module's type-stub file: the text generated from the declaration records, then
// the files named after the output (the hand-kept declarations of what has no record: module
// functions, constants and EEGData).
//   restiva_stub_gen OUTPUT [APPENDED_FILE...]
#include <cstdio>
#include <fstream>
#include <iostream>

#include "python/stubgen/stub_gen.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: restiva_stub_gen OUTPUT [APPENDED_FILE...]\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << restiva_sdk::python::stubs::generate_stub();
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in || !(out << in.rdbuf())) {
      std::cerr << "cannot append " << argv[i] << "\n";
      std::remove(argv[1]);  // no partial stub is left for the build to take as done
      return 1;
    }
  }
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << "\n";
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
