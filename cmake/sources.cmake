# The library is built from four static areas so that a test links only what it needs.
# Sources are globbed: a new .cpp in an area's folders joins that area on the next configure.
set(OSTREL_SRC ${PROJECT_SOURCE_DIR}/src)
set(OSTREL_DORVIK ${OSTREL_SRC}/dorvik/src)

set(OSTREL_INCLUDE_DIRS
  ${OSTREL_SRC}
  ${OSTREL_DORVIK}
  ${OSTREL_DORVIK}/utility/include
  ${PROJECT_BINARY_DIR}/generated)

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_config.h.in ${PROJECT_BINARY_DIR}/generated/build_config.h @ONLY)

# Subsystem 1: utility, logging, sockets, HTTP, websocket, JSON conversion.
file(GLOB_RECURSE OSTREL_UTIL_SOURCES CONFIGURE_DEPENDS
  ${OSTREL_DORVIK}/utility/src/*.cpp
  ${OSTREL_DORVIK}/json_conv.cpp)
# Subsystem 2: driver framework, discovery, address-watching and Siyi drivers.
file(GLOB OSTREL_FRAMEWORK_SOURCES CONFIGURE_DEPENDS ${OSTREL_DORVIK}/*.cpp)
list(REMOVE_ITEM OSTREL_FRAMEWORK_SOURCES ${OSTREL_DORVIK}/json_conv.cpp)
file(GLOB_RECURSE OSTREL_GENERIC_SOURCES CONFIGURE_DEPENDS ${OSTREL_DORVIK}/generic/*.cpp)
list(APPEND OSTREL_FRAMEWORK_SOURCES ${OSTREL_GENERIC_SOURCES})
# Subsystems 4 and 5: radio drivers.
file(GLOB_RECURSE OSTREL_RADIO_SOURCES CONFIGURE_DEPENDS
  ${OSTREL_DORVIK}/doodle_labs/*.cpp
  ${OSTREL_DORVIK}/microhard/*.cpp
  ${OSTREL_DORVIK}/silvus/*.cpp
  ${OSTREL_DORVIK}/trellisware/*.cpp
  ${OSTREL_DORVIK}/ps_mpu5/*.cpp)
# Subsystem 3: link broker core and the facade.
file(GLOB OSTREL_CORE_SOURCES CONFIGURE_DEPENDS ${OSTREL_SRC}/*.cpp)

function(ostrel_area name)
  # An empty anchor keeps an area valid before its first source exists.
  set(anchor ${PROJECT_BINARY_DIR}/generated/${name}_anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// Generated: keeps the area non-empty.\n")
  endif()
  # The objects are compiled once and go both into the area's static library (for tests)
  # and into the shared library.
  add_library(${name}_objects OBJECT ${anchor} ${ARGN})
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  foreach(target ${name}_objects ${name})
    target_include_directories(${target} PUBLIC ${OSTREL_INCLUDE_DIRS})
    target_compile_definitions(${target} PUBLIC
      SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE
      OSTREL_BUILDING_LIBRARY)
    target_link_libraries(${target} PUBLIC
      PkgConfig::JSONCPP spdlog::spdlog fmt::fmt Boost::headers Boost::filesystem
      OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
  endforeach()
endfunction()

ostrel_area(ostrel_util ${OSTREL_UTIL_SOURCES})
ostrel_area(ostrel_framework ${OSTREL_FRAMEWORK_SOURCES} ${OSTREL_RADIO_SOURCES})
ostrel_area(ostrel_core ${OSTREL_CORE_SOURCES})
target_link_libraries(ostrel_framework PUBLIC ostrel_util)
target_link_libraries(ostrel_core PUBLIC ostrel_framework)

# Everything, for tests that reach internal helpers.
add_library(ostrel_internal INTERFACE)
target_link_libraries(ostrel_internal INTERFACE ostrel_core)

# The public headers: what a host includes, and all that it includes. They are staged in the
# build tree under include/ostrel/ (the layout they are installed in), so that a host of this
# build tree sees them and not the library's own folders.
set(OSTREL_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/ostrel_version.h.in ${PROJECT_BINARY_DIR}/generated/ostrel_version.h
  @ONLY)
set(OSTREL_PUBLIC_HEADERS
  # source                                                        staged and installed as
  ${OSTREL_SRC}/ostrel_client.h                                   ostrel_client.h
  ${OSTREL_SRC}/connection_status.h                               connection_status.h
  ${PROJECT_BINARY_DIR}/generated/ostrel_version.h                ostrel_version.h
  ${OSTREL_DORVIK}/utility/include/utility/export.h               utility/export.h
  ${OSTREL_DORVIK}/utility/include/utility/logging.h              utility/logging.h)
set(OSTREL_STAGED_HEADERS)
set(remaining ${OSTREL_PUBLIC_HEADERS})
while(remaining)
  list(POP_FRONT remaining header_source header_name)
  configure_file(${header_source} ${OSTREL_PUBLIC_INCLUDE_DIR}/ostrel/${header_name} COPYONLY)
  list(APPEND OSTREL_STAGED_HEADERS ${header_name})
endwhile()

# The shared library the host loads: only what carries OSTREL_API is exported. What it is built
# from stays private; a host gets the public headers and C++17, nothing more.
add_library(ostrel-core-ground SHARED
  $<TARGET_OBJECTS:ostrel_util_objects>
  $<TARGET_OBJECTS:ostrel_framework_objects>
  $<TARGET_OBJECTS:ostrel_core_objects>)
add_library(ostrel::core-ground ALIAS ostrel-core-ground)
target_include_directories(ostrel-core-ground PUBLIC
  $<BUILD_INTERFACE:${OSTREL_PUBLIC_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(ostrel-core-ground PUBLIC cxx_std_17)
target_link_libraries(ostrel-core-ground PRIVATE
  PkgConfig::JSONCPP spdlog::spdlog fmt::fmt Boost::headers Boost::filesystem OpenSSL::SSL OpenSSL::Crypto
  ZLIB::ZLIB Threads::Threads)
target_link_options(ostrel-core-ground PRIVATE -Wl,--no-undefined
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map)
set_property(TARGET ostrel-core-ground APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
set_target_properties(ostrel-core-ground PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME core-ground)
