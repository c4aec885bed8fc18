# The crew server against the official MCP TypeScript SDK client (in web/node_modules, installed by
# scripts/setup): with a scripted bridge, and through a running headless desk.
find_program(MOLVANE_NODE node)
if(MOLVANE_NODE AND EXISTS ${CMAKE_SOURCE_DIR}/web/node_modules/@modelcontextprotocol/sdk/package.json)
  foreach(mode fake desk)
    add_test(NAME mcp_sdk_${mode} COMMAND ${MOLVANE_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/mcp/sdk_client.mjs
                                          $<TARGET_FILE:molvane> 0.94.0 ${mode})
    set_tests_properties(mcp_sdk_${mode} PROPERTIES TIMEOUT 180)
  endforeach()
endif()
