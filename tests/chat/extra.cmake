# The services' tests sit in one folder each, as their sources do.
file(GLOB chat_service_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/chat/*/*.cpp)
target_sources(test_chat PRIVATE ${chat_service_tests})
target_include_directories(test_chat PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/chat)
