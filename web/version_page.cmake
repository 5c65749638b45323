# Writes OUTPUT, the page PAGE with each of FILES ("|"-separated paths) that
# it names as "/assets/NAME" named by its versioned name instead.  A file
# the page names that is not among FILES fails the build, so no name goes
# out unversioned.  Run at build time:
#   cmake -DPAGE=... -DOUTPUT=... -DFILES=... -P
include(${CMAKE_CURRENT_LIST_DIR}/asset_names.cmake)
string(REPLACE "|" ";" files "${FILES}")
file(READ "${PAGE}" page)
foreach(path IN LISTS files)
  get_filename_component(name "${path}" NAME)
  nimbulog_versioned_name("${path}" versioned)
  string(REPLACE "\"/assets/${name}\"" "\"/assets/${versioned}\"" page "${page}")
endforeach()
string(REGEX MATCHALL "\"/assets/[^\"]*\"" named "${page}")
foreach(reference IN LISTS named)
  if(NOT reference MATCHES "\\.[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]\\.[^.]+\"$")
    message(FATAL_ERROR "${PAGE} names ${reference}, which is not built into the program")
  endif()
endforeach()
file(WRITE "${OUTPUT}.new" "${page}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
