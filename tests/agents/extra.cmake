# The back ends' tests sit in one folder each, as their sources do.
file(GLOB backend_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/agents/*/*.cpp)
target_sources(test_agents PRIVATE ${backend_tests})
