# These tests sign in through the account's commands, as the desk joins them.
target_link_libraries(test_rooms PRIVATE molvane_account)
