# Which programs the build holds, and a summary of it at the end of the
# configure step.
#
# NIMBULOG_COMPANIONS is AUTO (each companion is built when its libraries
# are found), ON (a missing library is an error) or OFF (none is built).
# nimbulog_companion() decides one program; nimbulog_built() and
# nimbulog_not_built() add a line to the summary; nimbulog_summary() prints it.

set(NIMBULOG_COMPANIONS AUTO CACHE STRING
    "Build nimbulog-web, nimbulog-sync and nimbulog-mqtt: AUTO where their libraries are found, ON (missing libraries are an error) or OFF")
set_property(CACHE NIMBULOG_COMPANIONS PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${NIMBULOG_COMPANIONS}" _nimbulog_companions)
if(_nimbulog_companions STREQUAL "AUTO")
  set(NIMBULOG_COMPANIONS_MODE AUTO)
elseif(NIMBULOG_COMPANIONS)
  set(NIMBULOG_COMPANIONS_MODE ON)
else()
  set(NIMBULOG_COMPANIONS_MODE OFF)
endif()

set_property(GLOBAL PROPERTY NIMBULOG_SUMMARY_BUILT "")
set_property(GLOBAL PROPERTY NIMBULOG_SUMMARY_NOT_BUILT "")

function(nimbulog_built name what)
  set_property(GLOBAL APPEND PROPERTY NIMBULOG_SUMMARY_BUILT "${name}|${what}")
endfunction()

function(nimbulog_not_built name why)
  set_property(GLOBAL APPEND PROPERTY NIMBULOG_SUMMARY_NOT_BUILT "${name}|${why}")
endfunction()

# nimbulog_companion(NAME VARIABLE WHAT [FOUND_VARIABLE DEBIAN_PACKAGE]...)
# sets VARIABLE to ON when every FOUND_VARIABLE is true and companions are
# not OFF; otherwise to OFF, naming the Debian packages of what is missing
# (an error when NIMBULOG_COMPANIONS is ON).
function(nimbulog_companion name variable what)
  set(missing "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs found package)
    if(NOT ${found})
      list(APPEND missing ${package})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES missing)
  string(REPLACE ";" " " missing "${missing}")
  if(NIMBULOG_COMPANIONS_MODE STREQUAL "OFF")
    set(${variable} OFF PARENT_SCOPE)
    nimbulog_not_built(${name} "NIMBULOG_COMPANIONS is OFF")
  elseif(missing)
    if(NIMBULOG_COMPANIONS_MODE STREQUAL "ON")
      message(FATAL_ERROR "${name} needs libraries that were not found; install: ${missing} "
                          "(or configure with -DNIMBULOG_COMPANIONS=AUTO to leave it out)")
    endif()
    set(${variable} OFF PARENT_SCOPE)
    nimbulog_not_built(${name} "apt install ${missing}")
  else()
    set(${variable} ON PARENT_SCOPE)
    nimbulog_built(${name} "${what}")
  endif()
endfunction()

# One summary line a program: its name, then what it is or why it is missing.
function(_nimbulog_summary_lines entries)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 text)
    string(LENGTH "${name}" length)
    math(EXPR pad "20 - ${length}")
    string(REPEAT " " ${pad} spaces)
    message(STATUS "  ${name}${spaces}${text}")
  endforeach()
endfunction()

function(nimbulog_summary)
  get_property(built GLOBAL PROPERTY NIMBULOG_SUMMARY_BUILT)
  get_property(not_built GLOBAL PROPERTY NIMBULOG_SUMMARY_NOT_BUILT)
  message(STATUS "")
  message(STATUS "nimbulog ${PROJECT_VERSION}, ${CMAKE_BUILD_TYPE} build with "
                 "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  message(STATUS "Built:")
  _nimbulog_summary_lines("${built}")
  if(not_built)
    message(STATUS "Not built:")
    _nimbulog_summary_lines("${not_built}")
  endif()
  message(STATUS "")
endfunction()
