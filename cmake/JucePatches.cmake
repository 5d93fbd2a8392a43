# The framework's VST3 wrapper, patched: it follows a project's private-data
# trailer without checking that its length fits, reads the private bytes
# with a reader that trusts every count and depth in them, and reads a
# host's stream to its end however large, all before the plug-in's own
# checks see anything. The build compiles a patched copy of the
# module (in the build tree) instead of the one in /usr/share.
include(${CMAKE_CURRENT_LIST_DIR}/ApplyPatch.cmake)
set(SONVALE_JUCE_PATCHED_VERSION 7.0.5)
set(SONVALE_JUCE_WRAPPER_PATCH ${PROJECT_SOURCE_DIR}/cmake/juce-patches/vst3-wrapper-state.patch)

function(sonvale_patch_juce_vst3_wrapper)
  if(NOT JUCE_VERSION VERSION_EQUAL SONVALE_JUCE_PATCHED_VERSION)
    message(FATAL_ERROR "${SONVALE_JUCE_WRAPPER_PATCH} was made for JUCE ${SONVALE_JUCE_PATCHED_VERSION}, "
      "this is JUCE ${JUCE_VERSION}: check the VST3 wrapper's setStateInformation and remake the patch")
  endif()
  get_target_property(modules juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
  set(module ${modules}/juce_audio_plugin_client)
  set(copy ${CMAKE_BINARY_DIR}/juce-vst3-wrapper)
  # Only the wrapper and the file that includes it are copied (timestamps
  # kept: a second configure rebuilds nothing). Its "../utility/" headers are
  # the framework's own through a link: clang takes one header reached by two
  # paths for two headers, and defines their contents twice.
  file(MAKE_DIRECTORY ${copy}/juce_audio_plugin_client/VST3)
  file(COPY ${module}/juce_audio_plugin_client_VST3.cpp DESTINATION ${copy}/juce_audio_plugin_client)
  file(CREATE_LINK ${module}/utility ${copy}/juce_audio_plugin_client/utility SYMBOLIC)
  set(patched ${copy}/juce_VST3_Wrapper.cpp.new)
  sonvale_apply_patch(${module}/VST3/juce_VST3_Wrapper.cpp ${SONVALE_JUCE_WRAPPER_PATCH} ${patched})
  file(COPY_FILE ${patched} ${copy}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp ONLY_IF_DIFFERENT)
  file(REMOVE ${patched})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${SONVALE_JUCE_WRAPPER_PATCH} ${module}/VST3/juce_VST3_Wrapper.cpp)

  # The wrapper target lists every format's file (each compiles only for its
  # own format): the VST3 one becomes the copy's.
  get_target_property(sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
  list(FIND sources ${module}/juce_audio_plugin_client_VST3.cpp at)
  if(at EQUAL -1)
    message(FATAL_ERROR "JUCE ${JUCE_VERSION}'s VST3 wrapper target does not compile "
      "${module}/juce_audio_plugin_client_VST3.cpp: the patch would not take effect")
  endif()
  list(REMOVE_AT sources ${at})
  list(INSERT sources ${at} ${copy}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp)
  set_property(TARGET juce_audio_plugin_client_VST3 PROPERTY INTERFACE_SOURCES ${sources})
endfunction()
