# The page against the headless desk in Debian's chromium. Included from tests/CMakeLists.txt.
find_program(MOLVANE_NODE node)
if(MOLVANE_NODE AND TARGET molvane)
  add_test(NAME page_e2e COMMAND ${MOLVANE_NODE} ${CMAKE_SOURCE_DIR}/web/e2e/run.mjs $<TARGET_FILE:molvane>)
  set_tests_properties(page_e2e PROPERTIES TIMEOUT 900 SKIP_REGULAR_EXPRESSION "page_e2e: skipped:")
endif()

# The page's own logic (Vitest), run from the installed node_modules that scripts/setup made.
if(MOLVANE_NODE AND EXISTS ${CMAKE_SOURCE_DIR}/web/node_modules/.bin/vitest)
  add_test(NAME page_unit COMMAND ${CMAKE_SOURCE_DIR}/web/node_modules/.bin/vitest run --root ${CMAKE_SOURCE_DIR}/web)
  set_tests_properties(page_unit PROPERTIES TIMEOUT 180)
endif()

# The Data flow's MongoDB stand-in and the script that starts its database servers.
if(TARGET mongo-wire-fake AND TEST page_e2e)
  set_property(TEST page_e2e APPEND PROPERTY ENVIRONMENT MONGO_WIRE_FAKE=$<TARGET_FILE:mongo-wire-fake>)
endif()

# The account flow's stand-in for the account server.
if(TARGET account-fake AND TEST page_e2e)
  set_property(TEST page_e2e APPEND PROPERTY ENVIRONMENT ACCOUNT_FAKE=$<TARGET_FILE:account-fake>)
endif()
