#include "db/mongo/lib.hpp"

#include <dlfcn.h>

#include <string>

#include "db/mongo/mongo.hpp"

static_assert(sizeof(MOLVANE_MONGOC_SONAME) > 1, "the build names the library");

namespace molvane::db {

namespace {

struct Opened {
  MongocCalls calls;
  std::string error;  // empty once every call was found
};

Opened open_library() {
  Opened out;
  // RTLD_LOCAL: its names stay out of the program's; libbson is the program's own already.
  void* handle = ::dlopen(MOLVANE_MONGOC_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    out.error = std::string("MongoDB support could not be loaded: ") + (why ? why : MOLVANE_MONGOC_SONAME);
    return out;
  }
#define MOLVANE_MONGOC_FIND(name)                                               \
  out.calls.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!out.calls.name && out.error.empty())                                     \
    out.error = "MongoDB support could not be loaded: " MOLVANE_MONGOC_SONAME " has no " #name;
  MOLVANE_MONGOC_CALLS(MOLVANE_MONGOC_FIND)
#undef MOLVANE_MONGOC_FIND
  if (!out.error.empty()) return out;  // the handle stays open: a half-found library is never closed under a caller
  out.calls.mongoc_init();
  // Its set-up names a shared statistics segment after this process; nothing reads it.
  forget_client_statistics_file();
  return out;
}

const Opened& opened() {
  static const Opened once = open_library();
  return once;
}

}  // namespace

Result<const MongocCalls*> open_mongoc() {
  const Opened& o = opened();
  if (!o.error.empty()) return fail(o.error);
  return &o.calls;
}

const MongocCalls& mongoc() { return opened().calls; }

}  // namespace molvane::db
