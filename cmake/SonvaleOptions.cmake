# Warnings and sanitizers shared by every target of the project.
add_library(sonvale_options INTERFACE)
target_compile_options(sonvale_options INTERFACE -Wall -Wextra -Wno-unused-parameter)

if(SONVALE_SANITIZE)
  add_compile_options(-fsanitize=${SONVALE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SONVALE_SANITIZE})
endif()

# Fuzz targets: sonvale_add_fuzzer(name source... [DICT file] LIBS lib...). The one way
# to add a fuzz target. Every library of this project that the target links,
# directly or through other libraries, is compiled with the fuzzer's coverage
# and the sanitizers as well: a library built without them leaves the fuzzer
# blind past its first call and the sanitizers silent there. Seeds that pass
# the target's first checks come from tests/fuzz/seeds/<name>/ (when there);
# the bounded run's final coverage goes to fuzz-coverage.txt in the build
# folder, so a target stuck at the door shows. DICT names a libFuzzer
# dictionary of tokens its mutations insert; OPTIONS are more libFuzzer flags
# for the bounded run (a target's own limits).
set(SONVALE_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined)
function(sonvale_add_fuzzer name)
  if(NOT SONVALE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "DICT" "LIBS;OPTIONS" ${ARGN})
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
  set(dict "")
  if(F_DICT)
    set(dict -dict=${F_DICT})
  endif()
  add_test(NAME ${name}
    COMMAND /bin/sh ${PROJECT_SOURCE_DIR}/tests/fuzz/run_fuzzer.sh ${name} ${CMAKE_BINARY_DIR}/fuzz-coverage.txt
            $<TARGET_FILE:${name}> -max_total_time=${SONVALE_FUZZ_SECONDS} -timeout=10 ${dict} ${F_OPTIONS} ${corpus} ${seeds})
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

# sonvale_check_includes(target [folder...]): the build fails when a
# source of it, or a header of its own, includes a header of a project folder
# that is neither one of its own, nor one of the given folders, nor the folder
# of a library it links (directly or through its dependencies). A header
# belongs to the target that compiles its .cpp; one without a .cpp is checked
# for every target of its folder whose files include it, and may be included
# by whoever may use the folder. So two libraries sharing a folder are checked
# each on its own files, and neither may include the other's headers unless
# it links it. Every target sees the whole tree from the project root, so
# without this an upward #include would build unnoticed. The headers checked
# are the ones the compiler read for each object of the target (its own
# headers and those they reach), checked again whenever an object is built
# again; a refusal names the file and line of the directive that brought the
# header in. A header of the target's folders that no object compiled there
# reads (by any target, test programs too) is preprocessed alone with the
# target's flags and checked the same way, again whenever a header is added
# there or it changes; one the compiler does not take alone is listed as not
# checked. The check is part of the default build.
function(sonvale_check_includes target)
  set_property(TARGET ${target} PROPERTY SONVALE_INCLUDES_CHECKED TRUE)
  # A deferred call reads its arguments when it runs: pass them as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _sonvale_check_includes [[${target}]] [[${ARGN}]])")
endfunction()

# sonvale_check_every_target(): sonvale_check_includes for every library and
# program of the tree that has not been given its own call (with the folders
# it sees): a program's main file is held to the same rule as a library's
# sources. Test and bench programs are left out. Called once, after every
# folder is added.
function(sonvale_check_every_target)
  _sonvale_directory_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(done ${t} SONVALE_INCLUDES_CHECKED)
    get_target_property(home ${t} SOURCE_DIR)
    if(NOT type MATCHES "_LIBRARY$|^EXECUTABLE$" OR done OR home STREQUAL PROJECT_SOURCE_DIR)
      continue()
    endif()
    # Test and bench programs reach into whatever they exercise.
    file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${home})
    if(type STREQUAL "EXECUTABLE" AND where MATCHES "^(tests|bench)(/|$)")
      continue()
    endif()
    _sonvale_target_sources(${t} sources)
    if(sources OR type STREQUAL "INTERFACE_LIBRARY")
      sonvale_check_includes(${t}) # not a target of framework or generated code alone
    endif()
  endforeach()
endfunction()

# The absolute paths of a target's sources in the tree (generator
# expressions, framework sources and generated files left out).
function(_sonvale_target_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(home ${target} SOURCE_DIR)
  set(paths "")
  if(sources)
    foreach(src IN LISTS sources)
      if(src MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${home}")
      string(FIND "${src}" "${PROJECT_SOURCE_DIR}/" inTree)
      string(FIND "${src}" "${PROJECT_BINARY_DIR}/" generated)
      if(inTree EQUAL 0 AND NOT generated EQUAL 0)
        list(APPEND paths "${src}")
      endif()
    endforeach()
  endif()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

function(_sonvale_directory_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _sonvale_directory_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Which target each header belongs to: the one compiling the .cpp beside it.
# Kept as two matching lists in global properties, found once.
function(_sonvale_header_owners)
  get_property(done GLOBAL PROPERTY SONVALE_HEADER_OWNERS_DONE)
  if(done)
    return()
  endif()
  _sonvale_directory_targets(${PROJECT_SOURCE_DIR} targets)
  set(headers "")
  set(owners "")
  foreach(t IN LISTS targets)
    _sonvale_target_sources(${t} sources)
    foreach(src IN LISTS sources)
      if(src MATCHES "^(.*)\\.(cpp|cc|c)$")
        list(APPEND headers "${CMAKE_MATCH_1}.h")
        list(APPEND owners ${t})
      endif()
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY SONVALE_HEADER_OWNERS_DONE TRUE)
  set_property(GLOBAL PROPERTY SONVALE_OWNED_HEADERS ${headers})
  set_property(GLOBAL PROPERTY SONVALE_HEADER_OWNERS ${owners})
endfunction()

function(_sonvale_check_includes target extra)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return() # nothing compiled: its headers are read in its users' objects
  endif()
  if(NOT CMAKE_GENERATOR STREQUAL "Ninja")
    message(WARNING "${target}: includes not checked (the check reads Ninja's record of each compile)")
    return()
  endif()
  _sonvale_target_sources(${target} sources)
  get_target_property(home ${target} SOURCE_DIR)
  set(own "")
  foreach(src IN LISTS sources)
    get_filename_component(dir "${src}" DIRECTORY)
    list(APPEND own "${dir}")
  endforeach()
  if(NOT own)
    set(own "${home}") # header only
  endif()
  list(REMOVE_DUPLICATES own)

  set(linked "")
  _sonvale_collect_links(${target} linked)
  set(allowed ${own} ${extra})
  set(allowedTargets ${target})
  foreach(lib IN LISTS linked)
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(aliased ${lib} ALIASED_TARGET)
    if(aliased)
      set(lib ${aliased})
    endif()
    list(APPEND allowedTargets ${lib})
    get_target_property(dir ${lib} SOURCE_DIR)
    list(APPEND allowed "${dir}")
    _sonvale_target_sources(${lib} libSources)
    foreach(src IN LISTS libSources)
      get_filename_component(srcDir "${src}" DIRECTORY)
      list(APPEND allowed "${srcDir}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES allowed)

  # A header in an allowed folder is foreign when none of the targets
  # compiling its .cpp is linked or homed in a given folder.
  _sonvale_header_owners()
  get_property(ownedHeaders GLOBAL PROPERTY SONVALE_OWNED_HEADERS)
  get_property(headerOwners GLOBAL PROPERTY SONVALE_HEADER_OWNERS)
  set(permitted "")
  foreach(header owner IN ZIP_LISTS ownedHeaders headerOwners)
    get_target_property(ownerHome ${owner} SOURCE_DIR)
    if(owner IN_LIST allowedTargets OR ownerHome IN_LIST extra)
      list(APPEND permitted "${header}")
    endif()
  endforeach()
  set(foreign "")
  foreach(header IN LISTS ownedHeaders)
    get_filename_component(dir "${header}" DIRECTORY)
    if(dir IN_LIST allowed AND NOT header IN_LIST permitted)
      list(APPEND foreign "${header}") # elsewhere the folder already fails
    endif()
  endforeach()
  list(REMOVE_DUPLICATES foreign)

  # The headers of its folders that belong to another target (beside a .cpp
  # it compiles), and the objects of the other targets compiling in those
  # folders (test programs too): a header none of them reads is checked on
  # its own.
  set(theirs "")
  set(mine "")
  foreach(header owner IN ZIP_LISTS ownedHeaders headerOwners)
    get_filename_component(dir "${header}" DIRECTORY)
    if(dir IN_LIST own)
      if(owner STREQUAL target)
        list(APPEND mine "${header}")
      else()
        list(APPEND theirs "${header}")
      endif()
    endif()
  endforeach()
  if(mine)
    list(REMOVE_ITEM theirs ${mine})
  endif()
  _sonvale_directory_targets(${PROJECT_SOURCE_DIR} everyTarget)
  set(neighbours "")
  set(neighbourObjects "")
  foreach(t IN LISTS everyTarget)
    get_target_property(tType ${t} TYPE)
    get_target_property(aside ${t} EXCLUDE_FROM_ALL)
    if(t STREQUAL target OR aside OR NOT tType MATCHES "_LIBRARY$|^EXECUTABLE$" OR tType STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    _sonvale_target_sources(${t} tSources)
    foreach(src IN LISTS tSources)
      get_filename_component(dir "${src}" DIRECTORY)
      if(dir IN_LIST own)
        list(APPEND neighbours ${t})
        list(APPEND neighbourObjects "$<TARGET_OBJECTS:${t}>")
        break()
      endif()
    endforeach()
  endforeach()

  # What the compiler read for each object, after it compiled them: Ninja
  # keeps that record, and the scan runs again whenever an object is built
  # again, or a header is added to its folders or changed there while no
  # object reads it (the check's own depfile names those).
  set(work ${CMAKE_BINARY_DIR}/include-checks)
  string(CONCAT lists
    "set(target [[${target}]])\nset(root [[${PROJECT_SOURCE_DIR}]])\nset(binary [[${CMAKE_BINARY_DIR}]])\n"
    "set(ninja [[${CMAKE_MAKE_PROGRAM}]])\nset(allowed [[${allowed}]])\nset(foreign [[${foreign}]])\n"
    "set(objects [[$<TARGET_OBJECTS:${target}>]])\nset(own [[${own}]])\nset(theirs [[${theirs}]])\n"
    "set(neighbours [[${neighbourObjects}]])\n"
    "set(stamp [[${work}/${target}.checked]])\nset(stampdeps [[${work}/${target}.checked.d]])\n")
  file(GENERATE OUTPUT ${work}/${target}.cmake CONTENT "${lists}")
  set(script ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake)
  add_custom_command(OUTPUT ${work}/${target}.checked
    COMMAND ${CMAKE_COMMAND} -DINPUT=${work}/${target}.cmake -P ${script}
    COMMAND ${CMAKE_COMMAND} -E touch ${work}/${target}.checked
    DEPENDS $<TARGET_OBJECTS:${target}> ${neighbourObjects} ${script} ${work}/${target}.cmake
    DEPFILE ${work}/${target}.checked.d
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes ALL DEPENDS ${work}/${target}.checked)
endfunction()
