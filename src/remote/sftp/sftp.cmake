# The SFTP source, on libssh.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh>=0.10)
target_sources(tovali_remote PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/known_hosts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sftp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sftp_range.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sftp_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sftp_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sftp_pump.cpp
)
target_link_libraries(tovali_remote PRIVATE PkgConfig::LIBSSH)
target_compile_definitions(tovali_remote PRIVATE TOVALI_WITH_SFTP)
