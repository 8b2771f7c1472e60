# Bundle trees in the build directory, laid out as they are installed (see platform/bundle/Bundle.h):
#
#   bundle/Tarnwick.app/Contents/{MacOS/Tarnwick, Info.json}
#   bundle/Tarnwick.app/Contents/Library/SystemExtensions/com.tarnwick.macos.agent.filter.systemextension/...
#   bundle/Tarnwick.app/Contents/Library/LoginItems/TarnwickHelper.app/...
#
# Programs are linked into the trees after each build (a hard link, or a copy across file systems), so a program
# started from a tree finds its bundle through /proc/self/exe.

set(TARNWICK_BUILD_NUMBER "1" CACHE STRING "Build number of this build (bundles, device report)")
# A build checks for updates only with both: without them the app says that it does not check, and the package
# build warns.
set(TARNWICK_FEED_URL "" CACHE STRING "Update feed (https://) that the app checks")
set(TARNWICK_UPDATE_KEY "" CACHE STRING "Public Ed25519 key (base64) that update packages are signed with")

set(TW_APP_IDENTIFIER "com.tarnwick.macos.agent")
set(TW_EXTENSION_IDENTIFIER "com.tarnwick.macos.agent.filter")
set(TW_HELPER_IDENTIFIER "com.tarnwick.macos.agent.helper")
set(TW_MACH_SERVICE_NAME "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter")
set(TW_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
set(TW_LINK_OR_COPY ${CMAKE_CURRENT_LIST_DIR}/LinkOrCopy.cmake)

# The paths of the three bundles under a directory that holds Tarnwick.app.
function(tw_bundle_paths root)
    set(app ${root}/Tarnwick.app)
    set(TW_APP_BUNDLE ${app} PARENT_SCOPE)
    set(TW_EXTENSION_BUNDLE
        ${app}/Contents/Library/SystemExtensions/${TW_EXTENSION_IDENTIFIER}.systemextension PARENT_SCOPE)
    set(TW_HELPER_BUNDLE ${app}/Contents/Library/LoginItems/TarnwickHelper.app PARENT_SCOPE)
endfunction()

# tw_bundle_info(<bundle dir> IDENTIFIER <id> NAME <name> EXECUTABLE <file> [VERSION <v>] [BUILD <b>]
#                [MACH_SERVICE <bus name>] [UPDATES])
# Writes <bundle dir>/Contents/Info.json. UPDATES adds the update feed and key.
function(tw_bundle_info dir)
    cmake_parse_arguments(ARG "UPDATES" "IDENTIFIER;NAME;EXECUTABLE;VERSION;BUILD;MACH_SERVICE" "" ${ARGN})
    if(NOT ARG_VERSION)
        set(ARG_VERSION ${PROJECT_VERSION})
    endif()
    if(NOT ARG_BUILD)
        set(ARG_BUILD ${TARNWICK_BUILD_NUMBER})
    endif()
    set(json "{\n")
    string(APPEND json "  \"CFBundleIdentifier\": \"${ARG_IDENTIFIER}\",\n")
    string(APPEND json "  \"CFBundleName\": \"${ARG_NAME}\",\n")
    string(APPEND json "  \"CFBundleExecutable\": \"${ARG_EXECUTABLE}\",\n")
    string(APPEND json "  \"CFBundlePackageType\": \"APPL\",\n")
    string(APPEND json "  \"CFBundleShortVersionString\": \"${ARG_VERSION}\",\n")
    string(APPEND json "  \"CFBundleVersion\": \"${ARG_BUILD}\",\n")
    if(ARG_MACH_SERVICE)
        string(APPEND json "  \"NetworkExtension\": {\"NEMachServiceName\": \"${ARG_MACH_SERVICE}\"},\n")
    endif()
    if(ARG_UPDATES)
        string(APPEND json "  \"SUFeedURL\": \"${TARNWICK_FEED_URL}\",\n")
        string(APPEND json "  \"SUPublicEDKey\": \"${TARNWICK_UPDATE_KEY}\",\n")
    endif()
    string(APPEND json "  \"NSHumanReadableCopyright\": \"Copyright \\u00a9 2026 Tarnwick. All rights reserved.\"\n}\n")
    file(GENERATE OUTPUT ${dir}/Contents/Info.json CONTENT "${json}")
endfunction()

# tw_bundle_program(<target> <bundle dir> <stamp variable> [NAME <file name>])
# After each build of the target, links its file to <bundle dir>/Contents/MacOS/<file name> (default: the target's
# own file name). Sets <stamp variable> to the file that a target depends on to have it done.
function(tw_bundle_program target dir stampVariable)
    cmake_parse_arguments(ARG "" "NAME" "" ${ARGN})
    if(NOT ARG_NAME)
        set(ARG_NAME $<TARGET_FILE_NAME:${target}>)
    endif()
    string(MD5 key "${dir}/${target}")
    set(stamp ${CMAKE_BINARY_DIR}/bundle-stamps/${key}.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DSOURCE=$<TARGET_FILE:${target}> -DDESTINATION=${dir}/Contents/MacOS/${ARG_NAME}
                -P ${TW_LINK_OR_COPY}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${target} $<TARGET_FILE:${target}>
        COMMENT "Placing ${target} in ${dir}"
        VERBATIM)
    set(${stampVariable} ${stamp} PARENT_SCOPE)
endfunction()

# tw_bundle_tree(<root> TARGET <name> [APP_PROGRAM <target>] [HELPER_PROGRAM <target>] [EXTENSION_VERSION <v>])
# A whole tree under <root>, made by the target <name> (built by default): the three information dictionaries,
# the filter daemon, and the app's and the helper's programs when given (targets that exist). A test that runs
# from the tree depends on <name>.
function(tw_bundle_tree root)
    cmake_parse_arguments(ARG "" "TARGET;APP_PROGRAM;HELPER_PROGRAM;EXTENSION_VERSION" "" ${ARGN})
    tw_bundle_paths(${root})
    tw_bundle_info(${TW_APP_BUNDLE} IDENTIFIER ${TW_APP_IDENTIFIER} NAME Tarnwick EXECUTABLE Tarnwick UPDATES)
    tw_bundle_info(${TW_HELPER_BUNDLE} IDENTIFIER ${TW_HELPER_IDENTIFIER} NAME TarnwickHelper
                   EXECUTABLE TarnwickHelper)
    tw_bundle_info(${TW_EXTENSION_BUNDLE} IDENTIFIER ${TW_EXTENSION_IDENTIFIER} NAME ${TW_EXTENSION_IDENTIFIER}
                   EXECUTABLE ${TW_EXTENSION_IDENTIFIER} MACH_SERVICE ${TW_MACH_SERVICE_NAME}
                   VERSION ${ARG_EXTENSION_VERSION})
    set(stamps)
    if(TARGET com.tarnwick.macos.agent.filter)
        tw_bundle_program(com.tarnwick.macos.agent.filter ${TW_EXTENSION_BUNDLE} stamp)
        list(APPEND stamps ${stamp})
    endif()
    if(ARG_APP_PROGRAM AND TARGET ${ARG_APP_PROGRAM})
        tw_bundle_program(${ARG_APP_PROGRAM} ${TW_APP_BUNDLE} stamp NAME Tarnwick)
        list(APPEND stamps ${stamp})
    endif()
    if(ARG_HELPER_PROGRAM AND TARGET ${ARG_HELPER_PROGRAM})
        tw_bundle_program(${ARG_HELPER_PROGRAM} ${TW_HELPER_BUNDLE} stamp NAME TarnwickHelper)
        list(APPEND stamps ${stamp})
    endif()
    add_custom_target(${ARG_TARGET} ALL DEPENDS ${stamps})
endfunction()
