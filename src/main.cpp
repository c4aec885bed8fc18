// The process entry: picks one of the three modes by the command line and does nothing else.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("molvane: the desktop application is not built yet\n", stderr);
  return 1;
}
