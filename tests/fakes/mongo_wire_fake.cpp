// The MongoDB wire fake as a program of its own, for the page's flows: it serves the collection
// "docs" holding the documents given as arguments (Extended JSON), prints its loopback port on the
// first line, and ends when its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/mongo_wire.hpp"

int main(int argc, char** argv) {
  molvane::test_fakes::MongoWire wire;
  if (wire.port() == 0) return 1;
  wire.set_collections({"docs"});
  wire.set_docs(std::vector<std::string>(argv + 1, argv + argc));
  std::printf("%u\n", static_cast<unsigned>(wire.port()));
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
