target_sources(tovali_remote PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ftp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp.cpp
)
target_compile_definitions(tovali_remote PRIVATE TOVALI_WITH_FTP)
