# The tests against real servers: one program of their own, run with the servers started once by the
# fixture db_servers (loopback only, free ports, stopped after).
set(db_servers_env ${CMAKE_CURRENT_BINARY_DIR}/db-servers.env)
add_test(NAME db_servers_start COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/db/servers.sh start ${db_servers_env})
add_test(NAME db_servers_stop COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/db/servers.sh stop ${db_servers_env})
set_tests_properties(db_servers_start PROPERTIES FIXTURES_SETUP db_servers TIMEOUT 180)
set_tests_properties(db_servers_stop PROPERTIES FIXTURES_CLEANUP db_servers)
file(GLOB db_live_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/db/live/*.cpp)
add_executable(test_db_live ${db_live_srcs})
target_link_libraries(test_db_live PRIVATE molvane_db GTest::gtest GTest::gtest_main)
target_include_directories(test_db_live PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/db)
target_precompile_headers(test_db_live REUSE_FROM molvane_core)
gtest_discover_tests(test_db_live DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED db_servers
                     ENVIRONMENT MOLVANE_DB_SERVERS=${db_servers_env})

# The MongoDB wire fake as a program, for the page's flows.
add_executable(mongo-wire-fake ${CMAKE_CURRENT_SOURCE_DIR}/fakes/mongo_wire_fake.cpp)
target_link_libraries(mongo-wire-fake PRIVATE molvane_db)
target_include_directories(mongo-wire-fake PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# The engines' own tests sit in one folder each, as their sources do.
file(GLOB db_engine_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/db/*/*.cpp)
list(FILTER db_engine_tests EXCLUDE REGEX "/db/live/")
target_sources(test_db PRIVATE ${db_engine_tests})
target_include_directories(test_db PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/db)
