# JUCE modules, compiled once for every target of the build.
add_library(juce_shared STATIC)
target_link_libraries(juce_shared
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_graphics juce::juce_gui_basics juce::juce_cryptography
  PUBLIC
    juce::juce_recommended_config_flags juce::juce_recommended_warning_flags)
target_compile_definitions(juce_shared PUBLIC
  JUCE_STANDALONE_APPLICATION=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_USE_XSHM=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_MODAL_LOOPS_PERMITTED=0)
# Consumers see the module headers and the module flags that the static library was built with.
target_include_directories(juce_shared INTERFACE $<TARGET_PROPERTY:juce_shared,INCLUDE_DIRECTORIES>)
target_compile_definitions(juce_shared INTERFACE $<TARGET_PROPERTY:juce_shared,COMPILE_DEFINITIONS>)
if(WIN32)
  # The image decoders (PNG, JPEG) and zlib are the mingw builds; the modules name their system libraries.
  target_link_libraries(juce_shared PUBLIC Threads::Threads PNG::PNG JPEG::JPEG ZLIB::ZLIB)
else()
  target_link_libraries(juce_shared PUBLIC Threads::Threads ${CMAKE_DL_LIBS} rt)
  # The image decoders (PNG, JPEG) come from the system libraries.
  target_link_libraries(juce_shared PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()
set_target_properties(juce_shared PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The libraries of others carry line tables only (-g1): a backtrace keeps its lines, and their compiles
# are shorter.
set(PIVALO_LINE_TABLES_ONLY $<$<CONFIG:RelWithDebInfo>:-g1>)
target_compile_options(juce_shared PRIVATE ${PIVALO_LINE_TABLES_ONLY})

# The header-only libraries of the host (Boost, easylogging++) for Windows: their own folders only, so
# that no Linux system header is on the include path.
if(WIN32)
  set(PIVALO_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${PIVALO_HOST_HEADERS}")
  file(CREATE_LINK /usr/include/boost "${PIVALO_HOST_HEADERS}/boost" SYMBOLIC)
  file(CREATE_LINK /usr/include/easylogging++.h "${PIVALO_HOST_HEADERS}/easylogging++.h" SYMBOLIC)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE "${PIVALO_HOST_HEADERS}")
endif()

# easylogging++, compiled once, thread safe, no default log file.
add_library(easyloggingpp STATIC /usr/include/easylogging++.cc)
if(WIN32)
  target_include_directories(easyloggingpp SYSTEM PUBLIC "${PIVALO_HOST_HEADERS}")
endif()
target_compile_definitions(easyloggingpp PUBLIC ELPP_THREAD_SAFE ELPP_NO_DEFAULT_LOG_FILE ELPP_STL_LOGGING ELPP_WINSOCK2)
target_compile_options(easyloggingpp PRIVATE -w ${PIVALO_LINE_TABLES_ONLY})
target_link_libraries(easyloggingpp PUBLIC Threads::Threads)

# Boost.Beast and Boost.Asio over OpenSSL, their functions that are not templates compiled once here
# (separate compilation): every file that includes their headers links this library.
add_library(beast_tls STATIC ${CMAKE_CURRENT_LIST_DIR}/beast_tls.cpp)
target_link_libraries(beast_tls PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(beast_tls PUBLIC
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_compile_options(beast_tls PRIVATE ${PIVALO_LINE_TABLES_ONLY})
if(WIN32)
  # Asio's sockets, and the random source of its pipe names; OpenSSL's system store
  target_link_libraries(beast_tls PUBLIC ws2_32 mswsock bcrypt crypt32)
  # The static libcrypto names its own system libraries, so they follow it on every link line.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
endif()
