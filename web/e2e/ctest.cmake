# The page against the headless desk in Debian's chromium: each flow in each of its languages is a
# test of its own (its own desk, data folder and browser), so ctest runs them beside the rest.
# Included from tests/CMakeLists.txt.
find_program(MOLVANE_NODE node)
set(MOLVANE_E2E_TESTS)
if(MOLVANE_NODE AND TARGET molvane)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/e2e/run.mjs)
  execute_process(COMMAND ${MOLVANE_NODE} ${CMAKE_SOURCE_DIR}/web/e2e/run.mjs --list OUTPUT_VARIABLE e2e_pairs
                  RESULT_VARIABLE e2e_listed)
  if(NOT e2e_listed EQUAL 0)
    message(FATAL_ERROR "web/e2e/run.mjs --list failed: ${e2e_listed}")
  endif()
  string(REPLACE "\n" ";" e2e_pairs "${e2e_pairs}")
  foreach(pair IN LISTS e2e_pairs)
    if(pair STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" pair "${pair}")
    list(GET pair 0 flow)
    list(GET pair 1 lang)
    set(name page_e2e.${flow}.${lang})
    add_test(NAME ${name} COMMAND ${MOLVANE_NODE} ${CMAKE_SOURCE_DIR}/web/e2e/run.mjs $<TARGET_FILE:molvane> ${flow}
                                  ${lang})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 SKIP_REGULAR_EXPRESSION "page_e2e: skipped:")
    list(APPEND MOLVANE_E2E_TESTS ${name})
  endforeach()
endif()

# The page's own logic (Vitest), run from the installed node_modules that scripts/setup made.
if(MOLVANE_NODE AND EXISTS ${CMAKE_SOURCE_DIR}/web/node_modules/.bin/vitest)
  add_test(NAME page_unit COMMAND ${CMAKE_SOURCE_DIR}/web/node_modules/.bin/vitest run --root ${CMAKE_SOURCE_DIR}/web)
  set_tests_properties(page_unit PROPERTIES TIMEOUT 180)
endif()

# The Data flow's MongoDB stand-in and the account flow's stand-in for the account server.
foreach(name IN LISTS MOLVANE_E2E_TESTS)
  if(TARGET mongo-wire-fake)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT MONGO_WIRE_FAKE=$<TARGET_FILE:mongo-wire-fake>)
  endif()
  if(TARGET account-fake)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ACCOUNT_FAKE=$<TARGET_FILE:account-fake>)
  endif()
endforeach()
