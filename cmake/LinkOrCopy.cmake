# cmake -DSOURCE=<file> -DDESTINATION=<file> -P LinkOrCopy.cmake
# Replaces DESTINATION by a hard link to SOURCE, or by a copy where no hard link can be made.
get_filename_component(dir ${DESTINATION} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(REMOVE ${DESTINATION})
file(CREATE_LINK ${SOURCE} ${DESTINATION} COPY_ON_ERROR)
