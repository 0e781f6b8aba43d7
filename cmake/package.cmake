# The Debian package made by `cpack -G DEB` from the build folder: what
# `cmake --install` places, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovali)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop video player for video that lives elsewhere")
set(CPACK_PACKAGE_DESCRIPTION "Tovali plays video from local folders, SFTP and FTP servers, HTTP(S)
URLs, File Browser servers and torrents, reading it through a loopback
server backed by a block cache. tovali-headless drives the same core with
JSON on standard input and output.")
# The package carries no debug information; it is for running, not debugging.
set(CPACK_STRIP_FILES ON)
# The desktop entry is written at install time with the installed path, so the
# staging folder must stand for the real root (/usr, not a folder under the build).
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tovali developers")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The libraries come from dpkg-shlibdeps; what the programs start as child
# processes (ffmpeg, ffprobe) and what Qt loads as plugins (the xcb platform)
# it cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, qt6-qpa-plugins")

include(CPack)
