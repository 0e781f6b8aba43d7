# The sshd fixture, shared with the end-to-end tests.
add_library(tovali_sshd_fixture STATIC ${CMAKE_SOURCE_DIR}/tests/fixtures/sshd.cpp)
target_link_libraries(tovali_sshd_fixture PUBLIC tovali_fixture_ports)
target_include_directories(tovali_sshd_fixture PUBLIC ${CMAKE_SOURCE_DIR}/tests)

tovali_test(sftp_test LABEL integration
  SOURCES sftp_trust_test.cpp sftp_source_test.cpp
  LIBS tovali_remote tovali_sshd_fixture)
