# The plug-in's JUCE-free engine: host ring and bounce pacing, codec choice
# rules, the transmitter pipeline and its transport, and the drain side of
# the stream controller. Built in every configuration (also ThreadSanitizer).
set(_engine ${PROJECT_SOURCE_DIR}/plugin)
add_library(sonvale_engine STATIC
  ${_engine}/HostRing.cpp
  ${_engine}/HostStreamFeed.cpp
  ${_engine}/OfflineBounceDetector.cpp
  ${_engine}/BouncePacer.cpp
  ${_engine}/CodecChoice.cpp
  ${_engine}/RingBuffer.cpp
  ${_engine}/TransmitterPipeline.cpp
  ${_engine}/BroadcastTransport.cpp
  ${_engine}/RelayWebSocketUplink.cpp
  ${_engine}/LagrangeInterpolator.cpp
  ${_engine}/DrainFeed.cpp
  ${_engine}/StreamController.cpp
  ${_engine}/StreamControllerConfig.cpp
  ${_engine}/StreamControllerDrain.cpp
)
target_include_directories(sonvale_engine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sonvale_engine
  PUBLIC sonvale_core sonvale_websocket sonvale_platform Threads::Threads
  PRIVATE sonvale_options)
unset(_engine)
