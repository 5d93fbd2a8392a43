# sonvale_apply_patch(SOURCE PATCH OUTPUT): writes SOURCE with PATCH applied
# to OUTPUT, or stops the configure saying why. Every hunk must match its
# context exactly (no fuzz): a patch that lands beside changed lines could
# leave the check it adds where it no longer guards anything.
# Also usable as a script: cmake -DSOURCE=... -DPATCH=... -DOUTPUT=... -P ApplyPatch.cmake
function(sonvale_apply_patch source patch output)
  find_program(SONVALE_PATCH_PROGRAM patch)
  if(NOT SONVALE_PATCH_PROGRAM OR NOT EXISTS "${SONVALE_PATCH_PROGRAM}")
    message(FATAL_ERROR "the program \"patch\" is not installed (tools/setup.sh installs it): "
      "it applies ${patch} to ${source}")
  endif()
  file(REMOVE ${output})
  execute_process(
    COMMAND ${SONVALE_PATCH_PROGRAM} --batch --silent --fuzz=0 -o ${output} ${source} ${patch}
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    file(REMOVE ${output} ${output}.rej ${output}.orig)
    message(FATAL_ERROR "${patch} does not apply exactly to ${source}:\n${out}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  sonvale_apply_patch(${SOURCE} ${PATCH} ${OUTPUT})
endif()
