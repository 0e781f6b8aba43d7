# The smbd fixture, shared with the end-to-end tests.
add_library(tovali_smbd_fixture STATIC ${CMAKE_SOURCE_DIR}/tests/fixtures/smbd.cpp)
target_link_libraries(tovali_smbd_fixture PUBLIC tovali_fixture_ports)
target_include_directories(tovali_smbd_fixture PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/fixtures)

tovali_test(smb_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/smb_test.cpp
  LIBS tovali_remote tovali_smbd_fixture)
