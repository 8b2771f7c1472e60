# The Debian package: `cmake --build --preset release --target package` gives build/release/tarnwick_<v>-<b>_<arch>.deb.
#
#   /usr/lib/tarnwick/Tarnwick.app/...                 the bundle tree (app, filter daemon, helper)
#   /usr/bin/tarnwick, /usr/bin/tarnwick-helper        launchers (links into the tree)
#   /lib/systemd/system/com.tarnwick.macos.agent.filter.service
#   /usr/share/dbus-1/system-services/, system.d/      bus activation and policy (packaging/dbus)
#   /usr/share/applications/                           the app, and the helper (not shown in menus)
#   /usr/share/icons/hicolor/                          the app's icon, drawn from the theme's image
#   /usr/share/doc/tarnwick/, /usr/share/man/man1/     copyright, changelog, README; the launchers' manual pages
#
# The maintainer scripts (packaging/debian) make the group "tarnwick", enable the service and reload the bus.
# Nothing goes to /etc/xdg/autostart: the helper's login item is per user, written by the app.

set(TW_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(TW_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/package-stage)
set(TW_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(TW_ICON_NAME tarnwick)
set(TW_ICON_SOURCE ${CMAKE_SOURCE_DIR}/Tarnwick/screens/theme/assets/AppIcon.svg)
set(TW_HELPER_PRESENT OFF)
if(TARGET TarnwickHelper)
    set(TW_HELPER_PRESENT ON)
endif()

# The bundle tree as it is staged: its information dictionaries from the tree, its programs as targets (so the
# package gets them stripped).
set(TW_INSTALLED_APP lib/tarnwick/Tarnwick.app/Contents)
install(DIRECTORY ${TW_BUNDLE_DIR}/Tarnwick.app DESTINATION lib/tarnwick USE_SOURCE_PERMISSIONS PATTERN MacOS EXCLUDE)
if(TARGET com.tarnwick.macos.agent.filter)
    install(TARGETS com.tarnwick.macos.agent.filter RUNTIME DESTINATION
        ${TW_INSTALLED_APP}/Library/SystemExtensions/${TW_EXTENSION_IDENTIFIER}.systemextension/Contents/MacOS)
endif()
if(TARGET Tarnwick)
    install(TARGETS Tarnwick RUNTIME DESTINATION ${TW_INSTALLED_APP}/MacOS)
endif()
if(TW_HELPER_PRESENT)
    install(TARGETS TarnwickHelper RUNTIME DESTINATION
        ${TW_INSTALLED_APP}/Library/LoginItems/TarnwickHelper.app/Contents/MacOS)
endif()

# Launchers: the programs find their bundle through /proc/self/exe, which a link resolves.
file(MAKE_DIRECTORY ${TW_PACKAGE_STAGE}/bin)
file(CREATE_LINK ../lib/tarnwick/Tarnwick.app/Contents/MacOS/Tarnwick ${TW_PACKAGE_STAGE}/bin/tarnwick SYMBOLIC)
set(launchers ${TW_PACKAGE_STAGE}/bin/tarnwick)
if(TW_HELPER_PRESENT)
    file(CREATE_LINK
        ../lib/tarnwick/Tarnwick.app/Contents/Library/LoginItems/TarnwickHelper.app/Contents/MacOS/TarnwickHelper
        ${TW_PACKAGE_STAGE}/bin/tarnwick-helper SYMBOLIC)
    list(APPEND launchers ${TW_PACKAGE_STAGE}/bin/tarnwick-helper)
endif()
install(FILES ${launchers} DESTINATION bin)

install(FILES ${TW_PACKAGING_DIR}/systemd/com.tarnwick.macos.agent.filter.service DESTINATION /lib/systemd/system)
install(FILES ${TW_PACKAGING_DIR}/dbus/${TW_MACH_SERVICE_NAME}.service DESTINATION share/dbus-1/system-services)
install(FILES ${TW_PACKAGING_DIR}/dbus/${TW_MACH_SERVICE_NAME}.conf DESTINATION share/dbus-1/system.d)
install(FILES ${TW_PACKAGING_DIR}/desktop/com.tarnwick.macos.agent.desktop DESTINATION share/applications)
if(TW_HELPER_PRESENT)
    install(FILES ${TW_PACKAGING_DIR}/desktop/com.tarnwick.macos.agent.helper.desktop DESTINATION share/applications)
endif()

# Icons: the SVG as it is, and PNGs of the usual sizes drawn from it.
install(FILES ${TW_ICON_SOURCE} DESTINATION share/icons/hicolor/scalable/apps RENAME ${TW_ICON_NAME}.svg)
if(TARGET icon-render)
    set(icon_outputs)
    foreach(size ${TW_ICON_SIZES})
        list(APPEND icon_outputs ${TW_PACKAGE_STAGE}/icons/${size}x${size}/apps/${TW_ICON_NAME}.png)
    endforeach()
    add_custom_command(OUTPUT ${icon_outputs}
        COMMAND icon-render ${TW_ICON_SOURCE} ${TW_ICON_NAME} ${TW_PACKAGE_STAGE}/icons ${TW_ICON_SIZES}
        DEPENDS icon-render ${TW_ICON_SOURCE}
        COMMENT "Drawing the app's icon for the icon theme"
        VERBATIM)
    add_custom_target(tw_package_icons ALL DEPENDS ${icon_outputs})
    install(DIRECTORY ${TW_PACKAGE_STAGE}/icons/ DESTINATION share/icons/hicolor)
endif()

# Documentation that every Debian package carries.
set(TW_DOC_DIR share/doc/tarnwick)
# The changelog is dated by the last commit (or SOURCE_DATE_EPOCH) and written only when its text changes: a
# configure and build with nothing new remakes nothing, and the same sources give the same package.
set(tw_epoch_set OFF)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE tw_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE tw_git_result)
    if(tw_git_result EQUAL 0 AND tw_commit_time MATCHES "^[0-9]+$")
        set(ENV{SOURCE_DATE_EPOCH} ${tw_commit_time})
        set(tw_epoch_set ON)
    endif()
endif()
string(TIMESTAMP TW_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(tw_epoch_set)
    unset(ENV{SOURCE_DATE_EPOCH})
endif()
string(CONCAT tw_changelog
    "tarnwick (${PROJECT_VERSION}-${TARNWICK_BUILD_NUMBER}) stable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}, build ${TARNWICK_BUILD_NUMBER}.\n\n"
    " -- Tarnwick <support@tarnwick.com>  ${TW_CHANGELOG_DATE}\n")
file(CONFIGURE OUTPUT ${TW_PACKAGE_STAGE}/changelog.Debian CONTENT "${tw_changelog}" @ONLY)
add_custom_command(OUTPUT ${TW_PACKAGE_STAGE}/changelog.Debian.gz ${TW_PACKAGE_STAGE}/tarnwick.1.gz
    COMMAND gzip -n -9 -c ${TW_PACKAGE_STAGE}/changelog.Debian > ${TW_PACKAGE_STAGE}/changelog.Debian.gz
    COMMAND gzip -n -9 -c ${TW_PACKAGING_DIR}/man/tarnwick.1 > ${TW_PACKAGE_STAGE}/tarnwick.1.gz
    DEPENDS ${TW_PACKAGE_STAGE}/changelog.Debian ${TW_PACKAGING_DIR}/man/tarnwick.1
    VERBATIM)
add_custom_target(tw_package_docs ALL DEPENDS ${TW_PACKAGE_STAGE}/changelog.Debian.gz ${TW_PACKAGE_STAGE}/tarnwick.1.gz)
install(FILES ${TW_PACKAGE_STAGE}/changelog.Debian.gz ${TW_PACKAGING_DIR}/debian/copyright DESTINATION ${TW_DOC_DIR})
install(FILES ${TW_PACKAGE_STAGE}/tarnwick.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${TW_DOC_DIR})
if(TW_HELPER_PRESENT)
    add_custom_command(OUTPUT ${TW_PACKAGE_STAGE}/tarnwick-helper.1.gz
        COMMAND gzip -n -9 -c ${TW_PACKAGING_DIR}/man/tarnwick-helper.1 > ${TW_PACKAGE_STAGE}/tarnwick-helper.1.gz
        DEPENDS ${TW_PACKAGING_DIR}/man/tarnwick-helper.1
        VERBATIM)
    add_custom_target(tw_package_helper_manual ALL DEPENDS ${TW_PACKAGE_STAGE}/tarnwick-helper.1.gz)
    install(FILES ${TW_PACKAGE_STAGE}/tarnwick-helper.1.gz DESTINATION share/man/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_CONTACT "Tarnwick <support@tarnwick.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "outbound network filter for the desktop")
set(CPACK_PACKAGE_DESCRIPTION "Tarnwick watches the connections that programs open to the network\n\
and blocks those to advertising, tracking, phishing, mining and other\n\
unwanted places, to blocked countries, and to the user's own deny list.\n\
It is a filter service that runs as root, a desktop app that shows what\n\
was blocked and holds the policy, and a helper in the panel. Members of\n\
the group tarnwick may use it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARNWICK_BUILD_NUMBER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarnwick.com")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: QML modules and the Qt platform plugins loaded at run time, a font, the firewall
# tools the daemon runs, the bus, and the tool the maintainer scripts make the group with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "dbus, iptables, adduser, qt6-qpa-plugins, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtquick-dialogs, qml6-module-qtqml-workerscript, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "packagekit")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TW_PACKAGING_DIR}/debian/postinst ${TW_PACKAGING_DIR}/debian/prerm ${TW_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Directories that belong to the system are not claimed by the package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Warns when the package's app has no update feed or key.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageUpdateCheck.cmake)
include(CPack)
