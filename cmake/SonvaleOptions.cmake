# Warnings and sanitizers shared by every target of the project.
add_library(sonvale_options INTERFACE)
target_compile_options(sonvale_options INTERFACE -Wall -Wextra -Wno-unused-parameter)

if(SONVALE_SANITIZE)
  add_compile_options(-fsanitize=${SONVALE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SONVALE_SANITIZE})
endif()

# Fuzz targets: sonvale_add_fuzzer(name source... LIBS lib...). The one way
# to add a fuzz target. Every library of this project that the target links,
# directly or through other libraries, is compiled with the fuzzer's coverage
# and the sanitizers as well: a library built without them leaves the fuzzer
# blind past its first call and the sanitizers silent there. Seeds that pass
# the target's first checks come from tests/fuzz/seeds/<name>/ (when there);
# the bounded run's final coverage goes to fuzz-coverage.txt in the build
# folder, so a target stuck at the door shows.
set(SONVALE_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined)
function(sonvale_add_fuzzer name)
  if(NOT SONVALE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  if(NOT TARGET sonvale_fuzzers)
    add_custom_target(sonvale_fuzzers)
  endif()
  add_dependencies(sonvale_fuzzers ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})

  set(linked "")
  _sonvale_collect_links(${name} linked)
  foreach(lib IN LISTS linked)
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(type ${lib} TYPE)
    get_target_property(dir ${lib} SOURCE_DIR)
    if(imported OR NOT type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      continue()
    endif()
    string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/" at)
    if(at EQUAL 0)
      target_compile_options(${lib} PRIVATE ${SONVALE_FUZZ_FLAGS})
    endif()
  endforeach()

  # A bounded run of each fuzzer is a test of the fuzzing build.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${PROJECT_SOURCE_DIR}/tests/fuzz/seeds/${name})
  if(NOT IS_DIRECTORY ${seeds})
    set(seeds "")
  endif()
  add_test(NAME ${name}
    COMMAND /bin/sh ${PROJECT_SOURCE_DIR}/tests/fuzz/run_fuzzer.sh ${name} ${CMAKE_BINARY_DIR}/fuzz-coverage.txt
            $<TARGET_FILE:${name}> -max_total_time=${SONVALE_FUZZ_SECONDS} -timeout=10 ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# sonvale_forbid_links(target pattern...): fails the configure when the target
# links, directly or through its dependencies, a library whose name starts
# with one of the patterns. Keeps a library's dependencies what its folder says.
function(_sonvale_collect_links target out)
  set(seen ${${out}})
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${prop})
    if(NOT libs)
      continue()
    endif()
    foreach(lib IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(lib IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${lib})
      if(TARGET ${lib})
        _sonvale_collect_links(${lib} seen)
      endif()
    endforeach()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(sonvale_forbid_links target)
  set(all "")
  _sonvale_collect_links(${target} all)
  foreach(lib IN LISTS all)
    foreach(pattern IN LISTS ARGN)
      string(FIND "${lib}" "${pattern}" at)
      if(at EQUAL 0)
        message(FATAL_ERROR "${target} must not link ${lib}")
      endif()
    endforeach()
  endforeach()
endfunction()

# sonvale_check_includes(target [folder...]): the target's build fails when a
# source of it, or a header in one of its source folders, includes a header of
# a project folder that is neither one of its own, nor one of the given
# folders, nor the folder of a library it links (directly or through its
# dependencies). Every target sees the whole tree from the project root, so
# without this an upward #include would build unnoticed. The scan runs again
# whenever one of those files changes.
function(sonvale_check_includes target)
  # A deferred call reads its arguments when it runs: pass them as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _sonvale_check_includes [[${target}]] [[${ARGN}]])")
endfunction()

function(_sonvale_check_includes target extra)
  get_target_property(sources ${target} SOURCES)
  get_target_property(home ${target} SOURCE_DIR)
  set(own "")
  set(files "")
  foreach(src IN LISTS sources)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${home}/${src}")
    endif()
    get_filename_component(dir "${src}" DIRECTORY)
    list(APPEND own "${dir}")
    list(APPEND files "${src}")
  endforeach()
  list(REMOVE_DUPLICATES own)
  foreach(dir IN LISTS own)
    file(GLOB headers "${dir}/*.h")
    list(APPEND files ${headers})
  endforeach()

  set(linked "")
  _sonvale_collect_links(${target} linked)
  set(allowed ${own} ${extra})
  foreach(lib IN LISTS linked)
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(dir ${lib} SOURCE_DIR)
    list(APPEND allowed "${dir}")
    get_target_property(libSources ${lib} SOURCES)
    foreach(src IN LISTS libSources)
      if(IS_ABSOLUTE "${src}")
        get_filename_component(srcDir "${src}" DIRECTORY)
        list(APPEND allowed "${srcDir}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES allowed)

  set(work ${CMAKE_BINARY_DIR}/include-checks)
  file(WRITE ${work}/${target}.cmake
    "set(target [[${target}]])\nset(root [[${PROJECT_SOURCE_DIR}]])\n"
    "set(files [[${files}]])\nset(allowed [[${allowed}]])\n")
  set(script ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake)
  add_custom_command(OUTPUT ${work}/${target}.checked
    COMMAND ${CMAKE_COMMAND} -DINPUT=${work}/${target}.cmake -P ${script}
    COMMAND ${CMAKE_COMMAND} -E touch ${work}/${target}.checked
    DEPENDS ${files} ${script} ${work}/${target}.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${work}/${target}.checked)
  add_dependencies(${target} ${target}_includes)
endfunction()
