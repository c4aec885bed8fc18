// The account server stand-in as a program of its own, for the page's flows: prints its loopback
// address on the first line, takes one scripted refusal per input line
//   refuse METHOD PATH STATUS CODE MESSAGE…
// (the next such call answers that error once, then the model answers again), and ends when its
// standard input closes.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "fakes/account_server.hpp"

int main() {
  molvane::test_support::AccountServer server;
  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string verb, method, path, code, message;
    int status = 0;
    if (!(in >> verb >> method >> path >> status >> code) || verb != "refuse") continue;
    std::getline(in >> std::ws, message);
    server.script(method, path, molvane::test_support::AccountServer::error(status, code, message));
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
}
