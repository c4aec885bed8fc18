# The desk as a test program starts it: run_desktop_app, plus --eval for tests that need to look
# into the rendered page.
add_executable(molvane_test_desk ${CMAKE_CURRENT_SOURCE_DIR}/desk/driver/desk_main.cpp)
target_link_libraries(molvane_test_desk PRIVATE molvane_desk molvane_mcp)
target_precompile_headers(molvane_test_desk REUSE_FROM molvane_core)
add_dependencies(test_desk molvane_test_desk)
target_compile_definitions(test_desk PRIVATE MOLVANE_TEST_DESK="$<TARGET_FILE:molvane_test_desk>")
target_link_libraries(test_desk PRIVATE molvane_desk)
# Its windows come from the GTK shell module, looked for beside the program, which gives it the
# desk's symbols.
set_target_properties(molvane_test_desk PROPERTIES ENABLE_EXPORTS ON)
add_custom_command(TARGET molvane_test_desk POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_if_different
  $<TARGET_FILE:molvane_shell_gtk> $<TARGET_FILE_DIR:molvane_test_desk>/)
add_dependencies(molvane_test_desk molvane_shell_gtk)
