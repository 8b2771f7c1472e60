# Run by CPack before it makes the package (CPACK_PRE_BUILD_SCRIPTS): a package whose app has no update feed or key
# never checks for updates, which is right for a local build and wrong for a release; say so where the packager
# sees it.
file(GLOB_RECURSE infos "${CPACK_TEMPORARY_DIRECTORY}/Info.json")
list(FILTER infos INCLUDE REGEX "/Tarnwick\\.app/Contents/Info\\.json$")
if(NOT infos)
    message(WARNING "Tarnwick package: the app's Info.json is not in the package; cannot tell whether it checks for "
                    "updates")
    return()
endif()
list(GET infos 0 info)
file(READ "${info}" json)
string(JSON feed ERROR_VARIABLE noFeed GET "${json}" SUFeedURL)
string(JSON key ERROR_VARIABLE noKey GET "${json}" SUPublicEDKey)
set(missing)
if(noFeed OR feed STREQUAL "")
    list(APPEND missing "-DTARNWICK_FEED_URL")
endif()
if(noKey OR key STREQUAL "")
    list(APPEND missing "-DTARNWICK_UPDATE_KEY")
endif()
if(missing)
    list(JOIN missing " and " missingText)
    message(WARNING "Tarnwick package: built without ${missingText}: this package does not check for updates "
                    "(its app says \"This build does not check for updates\"). Configure a release with both.")
endif()
