# Install layout and CPack setup of the two Debian packages: `tavrello` (component client: the
# program, its command-line tool, sounds, desktop entry, icons, metainfo) and `tavrello-server`
# (component server: the backend, its systemd unit and /etc/default file). scripts/package turns
# this on; ordinary builds skip the icon generation and CPack.
option(TAVRELLO_PACKAGING "Install rules and CPack setup for the Debian packages" OFF)
if(NOT TAVRELLO_PACKAGING OR WIN32)
  return()
endif()

include(GNUInstallDirs)

set(_pkg_source "${PROJECT_SOURCE_DIR}/packaging")
set(_pkg_build "${CMAKE_BINARY_DIR}/packaging")
# Date of this version's release: in the changelogs and the metainfo (bump with the version).
set(TAVRELLO_RELEASE_DATE "2026-12-15")
set(TAVRELLO_RELEASE_DATE_RFC2822 "Tue, 15 Dec 2026 12:00:00 +0000")

find_program(GZIP_PROGRAM gzip REQUIRED)

# One copyright file and gzip -9n changelog per package, in /usr/share/doc/<package>.
function(tavrello_package_docs package component)
  set(TAVRELLO_PACKAGE ${package})
  # The manual page, gzip -9n like the changelog.
  add_custom_command(
    OUTPUT ${_pkg_build}/${package}/${package}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_build}/${package}
    COMMAND ${GZIP_PROGRAM} -9nf ${_pkg_source}/${package}.1 -c > ${_pkg_build}/${package}/${package}.1.gz
    DEPENDS ${_pkg_source}/${package}.1
    VERBATIM)
  add_custom_target(tavrello_manual_${component} ALL DEPENDS ${_pkg_build}/${package}/${package}.1.gz)
  install(FILES ${_pkg_build}/${package}/${package}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  configure_file(${_pkg_source}/changelog.in ${_pkg_build}/${package}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${_pkg_build}/${package}/changelog.gz
    COMMAND ${GZIP_PROGRAM} -9nf ${_pkg_build}/${package}/changelog -c > ${_pkg_build}/${package}/changelog.gz
    DEPENDS ${_pkg_build}/${package}/changelog
    VERBATIM)
  add_custom_target(tavrello_changelog_${component} ALL DEPENDS ${_pkg_build}/${package}/changelog.gz)
  install(FILES ${_pkg_source}/copyright.${package} RENAME copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${_pkg_build}/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

# ---- the program ----
if(TARGET tavrello)
  if(TARGET tavrello-cli)
    install(TARGETS tavrello-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  endif()

  configure_file(${_pkg_source}/tavrello.desktop.in ${_pkg_build}/tavrello.desktop @ONLY)
  install(FILES ${_pkg_build}/tavrello.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
  configure_file(${_pkg_source}/app.tavrello.Tavrello.metainfo.xml.in
                 ${_pkg_build}/app.tavrello.Tavrello.metainfo.xml @ONLY)
  install(FILES ${_pkg_build}/app.tavrello.Tavrello.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)

  # The hicolor theme sizes, scaled from the program's own icon (ImageMagick, Debian: imagemagick).
  find_program(TAVRELLO_CONVERT NAMES convert magick REQUIRED)
  set(_icon_source ${PROJECT_SOURCE_DIR}/app/assets/images/icon.png)
  set(_icons)
  foreach(_size 16 22 24 32 48 64 128 256 512)
    set(_icon ${_pkg_build}/icons/${_size}x${_size}/tavrello.png)
    # -strip drops the time stamps, so rebuilt packages stay byte for byte the same.
    add_custom_command(
      OUTPUT ${_icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_build}/icons/${_size}x${_size}
      COMMAND ${TAVRELLO_CONVERT} ${_icon_source} -resize ${_size}x${_size} -depth 8 -strip PNG32:${_icon}
      DEPENDS ${_icon_source}
      VERBATIM)
    list(APPEND _icons ${_icon})
    install(FILES ${_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps COMPONENT client)
  endforeach()
  add_custom_target(tavrello_icons ALL DEPENDS ${_icons})

  tavrello_package_docs(tavrello client)
endif()

# ---- the backend ----
if(TARGET tavrello-server)
  install(TARGETS tavrello-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  configure_file(${_pkg_source}/tavrello-server.service.in ${_pkg_build}/tavrello-server.service @ONLY)
  # Debian 12 keeps package units in /lib/systemd/system.
  install(FILES ${_pkg_build}/tavrello-server.service DESTINATION /lib/systemd/system COMPONENT server)
  install(FILES ${_pkg_source}/tavrello-server.default RENAME tavrello-server
          DESTINATION /etc/default COMPONENT server)
  tavrello_package_docs(tavrello-server server)
endif()

# ---- CPack: one .deb per component ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrello)
set(CPACK_PACKAGE_VENDOR "Tavrello")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tavrello developers <dev@tavrello.app>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_COMPONENTS_ALL)
if(TARGET tavrello)
  list(APPEND CPACK_COMPONENTS_ALL client)
endif()
if(TARGET tavrello-server)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tavrello.app")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tavrello)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "live word-by-word text calls
Tavrello connects two registered users in a live text call. Every word one
side finishes travels on its own over a direct connection and rises, shrinks
and fades on the other side's screen. Nothing of a conversation is stored.
This package holds the desktop program and its command-line tool.")
# Everything the program loads is found by the library scan: sounds are decoded by the linked
# libsndfile, and the flite voices come with libflite1, which the scan finds through the linked
# speech library.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS
    "pulseaudio | pipewire-pulse, gnome-keyring | keepassxc, xdg-utils, fonts-roboto, fonts-open-sans, fonts-lato, fonts-comic-neue, fonts-dancingscript, fonts-noto-color-emoji")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "qt6-speech-speechd-plugin")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tavrello-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "backend for Tavrello text calls
The accounts, e-mailed validation codes, avatars, call history and call
signaling relay that the Tavrello program talks to, over HTTP(S) and
WebSocket, with an embedded SQLite store. Runs as a sandboxed systemd
service with its own dynamic user; see /etc/default/tavrello-server.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${_pkg_source}/tavrello-server/conffiles ${_pkg_source}/tavrello-server/postinst
    ${_pkg_source}/tavrello-server/prerm ${_pkg_source}/tavrello-server/postrm)

include(CPack)
