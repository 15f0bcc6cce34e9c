// Writes the module's type-stub file: the text generated from the declarations, with the
// hand-kept declarations (what no declaration gives) in their place.
//   restiva_stub_gen OUTPUT HAND_KEPT_FILE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "python/stubgen/stub_gen.hpp"
#include "python/stubgen/surface_records.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: restiva_stub_gen OUTPUT HAND_KEPT_FILE\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream hand_kept;
  if (!in || !(hand_kept << in.rdbuf())) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 1;
  }
  namespace stubs = restiva_sdk::python::stubs;
  const stubs::ModuleDecl module = stubs::declare_surface();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << stubs::generate_stub(module, hand_kept.str());
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << "\n";
    std::remove(argv[1]);  // no partial stub is left for the build to take as done
    return 1;
  }
  return 0;
}
