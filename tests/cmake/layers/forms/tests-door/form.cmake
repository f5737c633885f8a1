add_executable(door_test tests/DoorTest.c)
target_link_libraries(door_test PRIVATE platform_door)
