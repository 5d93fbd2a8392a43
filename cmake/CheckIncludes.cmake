# Run by a target's include check (sonvale_check_includes) once its objects
# are compiled: fails when one of them read a header of a project folder the
# target may not use, or a header of a library it does not link. The headers
# are the ones the compiler itself recorded for each object, so a comment or
# a string never counts as an include and every spelling the compiler takes
# (a macro, a digraph, #import, a header reached through another) does.
# INPUT names a file that sets target, root, binary (the build folder, whose
# generated files are not the tree's), allowed (folders), foreign (headers)
# and either objects (read from Ninja's record of each compile, `ninja -t
# deps`, through ninja) or depfiles (the compiler's dependency files, -MD).
cmake_minimum_required(VERSION 3.25)
include(${INPUT})
set(failed FALSE)

# One object's headers: its source first.
function(_depfile_headers depfile out)
  file(READ "${depfile}" text)
  string(REGEX REPLACE "\\\\\r?\n" " " text "${text}")
  string(FIND "${text}" ": " colon)
  if(colon LESS 0)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR colon "${colon} + 2")
  string(SUBSTRING "${text}" ${colon} -1 text)
  separate_arguments(headers UNIX_COMMAND "${text}")
  set(${out} "${headers}" PARENT_SCOPE)
endfunction()

# Whether a header the compiler read for `source` is one the target may
# include; each header is judged once.
function(_judge source header)
  get_filename_component(path "${header}" ABSOLUTE BASE_DIR "${binary}")
  if(NOT DEFINED "verdict_${path}")
    string(FIND "${path}" "${root}/" inTree)
    string(FIND "${path}" "${binary}/" generated)
    get_filename_component(includedDir "${path}" DIRECTORY)
    if(NOT inTree EQUAL 0 OR generated EQUAL 0)
      set(verdict ok) # a system, framework or generated header
    elseif(NOT includedDir IN_LIST allowed OR path IN_LIST foreign)
      set(verdict refused)
    else()
      set(verdict ok)
    endif()
    set("verdict_${path}" ${verdict} PARENT_SCOPE)
  else()
    set(verdict "${verdict_${path}}")
  endif()
  if(verdict STREQUAL "refused")
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${binary}")
    file(RELATIVE_PATH shown "${root}" "${source}")
    file(RELATIVE_PATH included "${root}" "${path}")
    if(NOT DEFINED "reported_${shown}|${included}")
      message(SEND_ERROR "${shown} includes ${included}, which ${target} does not link")
      set("reported_${shown}|${included}" TRUE PARENT_SCOPE)
    endif()
    set(failed TRUE PARENT_SCOPE)
  endif()
endfunction()

if(DEFINED depfiles)
  foreach(depfile IN LISTS depfiles)
    _depfile_headers("${depfile}" headers)
    list(POP_FRONT headers source)
    foreach(header IN LISTS headers)
      _judge("${source}" "${header}")
    endforeach()
  endforeach()
else()
  # Ninja's record of each object: "obj: #deps N, deps mtime T (VALID)",
  # then its source and headers, one indented path a line. Read from a copy
  # of the log, beside a manifest naming only the objects: the running build
  # keeps appending to the log, and ninja cuts a log short where its last
  # record looks unfinished.
  string(RANDOM LENGTH 8 tag)
  set(copy "${binary}/include-checks/${target}.deps-${tag}")
  file(MAKE_DIRECTORY "${copy}")
  file(COPY_FILE "${binary}/.ninja_deps" "${copy}/.ninja_deps")
  set(manifest "")
  set(relative "")
  foreach(object IN LISTS objects)
    get_filename_component(object "${object}" ABSOLUTE)
    file(RELATIVE_PATH object "${binary}" "${object}")
    list(APPEND relative "${object}")
    string(REGEX REPLACE "([$ :])" "$\\1" escaped "${object}")
    string(APPEND manifest "build ${escaped}: phony\n")
  endforeach()
  file(WRITE "${copy}/build.ninja" "${manifest}")
  execute_process(COMMAND "${ninja}" -C "${copy}" -t deps ${relative}
    OUTPUT_VARIABLE listing ERROR_VARIABLE problem RESULT_VARIABLE status)
  file(REMOVE_RECURSE "${copy}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${target}: ninja has no record of what its objects include: ${problem}")
  endif()
  set(rootPattern "${root}")
  foreach(special "\\" "." "+" "*" "?" "(" ")" "^" "$" "|" "[" "]")
    string(REPLACE "${special}" "\\${special}" rootPattern "${rootPattern}")
  endforeach()
  string(REPLACE ";" "\\;" listing "\n${listing}")
  string(REGEX MATCHALL "\n[^ \n][^\n]*: deps not found|\n[^ \n][^\n]*\n    [^\n]*|\n    (${rootPattern}/|[^/\n])[^\n]*"
    lines "${listing}")
  set(source "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\n([^ \n][^\n]*): deps not found$")
      message(SEND_ERROR "${CMAKE_MATCH_1}: no record of the headers it includes")
      set(failed TRUE)
      set(source "")
    elseif(line MATCHES "^\n([^ \n][^\n]*): #deps [0-9]+, [^\n]*\n    (.*)$")
      set(source "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^\n    (.*)$" AND source)
      _judge("${source}" "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

if(failed)
  message(FATAL_ERROR "${target}: includes of libraries it does not link")
endif()
