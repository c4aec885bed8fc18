#pragma once
// libmongoc, opened the first time a MongoDB connection is made. Loading it runs its set-up (TLS
// contexts, SASL plug-ins, a statistics segment), which every desk would otherwise pay at start for a
// kind few projects use.
#include <mongoc/mongoc.h>

#include "core/result.hpp"

// The stream a client makes when no initiator is set (connecting, TLS, the buffer): exported by
// libmongoc since its first versions, declared only in its private headers. `user_data` is the client.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host, void* user_data,
                                                                   bson_error_t* error);

namespace molvane::db {

#define MOLVANE_MONGOC_CALLS(X)                     \
  X(mongoc_init)                                    \
  X(mongoc_client_default_stream_initiator)         \
  X(mongoc_client_destroy)                          \
  X(mongoc_client_get_database)                     \
  X(mongoc_client_new_from_uri_with_error)          \
  X(mongoc_client_set_error_api)                    \
  X(mongoc_client_set_stream_initiator)             \
  X(mongoc_collection_count_documents)              \
  X(mongoc_collection_delete_one)                   \
  X(mongoc_collection_destroy)                      \
  X(mongoc_collection_find_indexes_with_opts)       \
  X(mongoc_collection_find_with_opts)               \
  X(mongoc_collection_insert_one)                   \
  X(mongoc_collection_replace_one)                  \
  X(mongoc_cursor_destroy)                          \
  X(mongoc_cursor_error)                            \
  X(mongoc_cursor_next)                             \
  X(mongoc_database_command_simple)                 \
  X(mongoc_database_destroy)                        \
  X(mongoc_database_get_collection)                 \
  X(mongoc_database_get_collection_names_with_opts) \
  X(mongoc_socket_getsockname)                      \
  X(mongoc_stream_get_base_stream)                  \
  X(mongoc_stream_socket_get_socket)                \
  X(mongoc_uri_destroy)                             \
  X(mongoc_uri_new_for_host_port)                   \
  X(mongoc_uri_new_with_error)                      \
  X(mongoc_uri_set_auth_source)                     \
  X(mongoc_uri_set_option_as_bool)                  \
  X(mongoc_uri_set_option_as_int32)                 \
  X(mongoc_uri_set_password)                        \
  X(mongoc_uri_set_username)

// The library's calls the desk makes, typed as its header declares them.
struct MongocCalls {
#define MOLVANE_MONGOC_MEMBER(name) decltype(&::name) name = nullptr;
  MOLVANE_MONGOC_CALLS(MOLVANE_MONGOC_MEMBER)
#undef MOLVANE_MONGOC_MEMBER
};

// Opens the library once per process (later calls give the same table, or the same failure).
Result<const MongocCalls*> open_mongoc();
// The table, once open_mongoc has succeeded in this process: every call on a client, cursor or URI
// comes after the connecting that opened it.
const MongocCalls& mongoc();

}  // namespace molvane::db
