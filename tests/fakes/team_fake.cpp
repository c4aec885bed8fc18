// The team server stand-in as a program of its own, for the page's flows: prints its loopback
// address on the first line, makes the rooms and people the flows expect (the first person
// invited is online), and ends when its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/team_server.hpp"

int main() {
  molvane::test_support::TeamServer server("tok-1");
  server.set_room("Rm0123456789abcdefghijklmnopqrst");
  std::vector<std::string> ids;
  for (int i = 1; i <= 9; ++i) ids.push_back("person000000000" + std::to_string(i));
  server.set_person_ids(ids);
  server.set_online({ids.front()});
  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
