# Run by a target's include check (sonvale_check_includes): fails when a file
# includes a header of a project folder the target may not use, or a header
# of a library it does not link. INPUT names a file that sets target, root,
# files, shared (headers), allowed (folders) and foreign (headers).
cmake_minimum_required(VERSION 3.25)
include(${INPUT})
set(failed FALSE)
# What may stand between a directive's parts: blanks and block comments.
set(gap "([ \t]|/\\*([^*]|\\*+[^*/])*\\*+/)*")
# A header no target compiles a .cpp for (shared) is scanned once a scanned
# file includes it.
set(next 0)
list(LENGTH files count)
while(next LESS count)
  list(GET files ${next} file)
  math(EXPR next "${next} + 1")
  # The directives as the compiler reads them: a backslash at the end of a
  # line joins the next one, and a block comment anywhere around "#" and
  # "include" counts as a space, even one spanning lines.
  file(READ "${file}" text)
  string(REGEX REPLACE "\\\\\r?\n" "" text "${text}")
  string(REGEX MATCHALL "\n${gap}#${gap}include${gap}(\"[^\"\n]*\"|<[^>\n]*>)" directives "\n${text}")
  get_filename_component(fileDir "${file}" DIRECTORY)
  foreach(line IN LISTS directives)
    # Both forms: the tree's root is on every target's include path, so
    # <plugin/x/Y.h> reaches the same header as "plugin/x/Y.h". A ";" in a
    # comment splits a directive in two; its name ends the second part.
    if(line MATCHES "\"([^\"]+)\"$")
      set(included "${CMAKE_MATCH_1}")
      set(beside "${fileDir}/${included}")
    elseif(line MATCHES "<([^>]+)>$")
      set(included "${CMAKE_MATCH_1}")
      set(beside "") # the compiler never looks beside the file for these
    else()
      continue()
    endif()
    if(beside AND EXISTS "${beside}" AND NOT IS_DIRECTORY "${beside}")
      get_filename_component(path "${beside}" ABSOLUTE)
    elseif(EXISTS "${root}/${included}" AND NOT IS_DIRECTORY "${root}/${included}")
      get_filename_component(path "${root}/${included}" ABSOLUTE)
    else()
      continue() # not a file of the tree (a system or generated header)
    endif()
    get_filename_component(includedDir "${path}" DIRECTORY)
    if(NOT includedDir IN_LIST allowed OR path IN_LIST foreign)
      file(RELATIVE_PATH shown "${root}" "${file}")
      message(SEND_ERROR "${shown} includes ${included}, which ${target} does not link")
      set(failed TRUE)
    elseif(path IN_LIST shared AND NOT path IN_LIST files)
      list(APPEND files "${path}")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
endwhile()
if(failed)
  message(FATAL_ERROR "${target}: includes of libraries it does not link")
endif()
