// The desk as a module of its own: the executable opens it only to run the desktop application, so
// the tool-server modes start without mapping the desk's libraries (curl, the key ring, GTK…).
#include "desk/commands.hpp"
#include "desk/startup.hpp"

extern "C" __attribute__((visibility("default"))) int molvane_desk_main(int argc, char** argv) {
  return molvane::desk::run_desktop_app(argc, argv);
}

extern "C" __attribute__((visibility("default"))) int molvane_list_commands(int, char**) {
  return molvane::desk::list_commands();
}
