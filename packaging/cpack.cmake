# The Debian package: `cpack -G DEB` in the build folder makes quorvane-agent_<version>_<arch>.deb
# from what `cmake --install` installs.
include(GNUInstallDirs)
set(CPACK_PACKAGE_NAME quorvane-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Use this PC's keyboard, mouse, clipboard and sound from a paired Mac")
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION "The agent runs in the user's GNOME session: a paired Mac on the
same network types and points on this PC through the compositor, shares
clipboard text both ways and hears the PC's sound.
quorvane-probe checks an agent without a Mac.")
# Whoever builds the package maintains it: their name and address go into the package's
# Maintainer field and its changelog (or `cpack -D CPACK_PACKAGE_CONTACT="Name <address>"`).
set(QV_PACKAGE_MAINTAINER "Quorvane developers <quorvane@localhost>" CACHE STRING
    "The Maintainer field of the Debian package (\"Name <address>\")")
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
# The programs the agent starts (the pairing dialog, the sink control) and the daemon it
# advertises through; the shared libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "zenity, pulseaudio-utils, avahi-daemon")
# The top bar shows the tray icon only with it (see the README).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-shell-extension-appindicator")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The postinst puts the ports' reservation in force on installing, not only from the next
# boot.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The autostart entry lives in /etc: a configuration file that an upgrade keeps when the
# administrator changed it, and that a purge removes.
if(QV_AUTOSTART_DIR MATCHES "^/etc/")
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles
        "${QV_AUTOSTART_DIR}/quorvane-agent.desktop\n")
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)
endif()

# The changelog names the maintainer, known for certain only when the package is made.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_changelog.cmake)
set(CPACK_QV_CHANGELOG_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/changelog.in)

include(CPack)
