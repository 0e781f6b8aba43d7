# The SMB source, on Samba's libsmbclient (GPL-3.0-or-later, as this program).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SMBCLIENT REQUIRED IMPORTED_TARGET smbclient)
target_sources(tovali_remote PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/smb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smb_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smb_dialect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smb_sockets.cpp
)
target_link_libraries(tovali_remote PRIVATE PkgConfig::SMBCLIENT)
target_compile_definitions(tovali_remote PRIVATE TOVALI_WITH_SMB)
