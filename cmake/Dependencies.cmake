# Third-party libraries, found the same way on every platform so that a
# build against another package manager's copies needs no change here.

find_package(Threads REQUIRED)
# The service-host-only build needs none of the TLS/HTTP libraries.
if(WIN32 AND NOT VANTOREL_WINDOWS_SERVICE_HOST_ONLY)
  # Windows cross build: OpenSSL, nghttp2 and libcurl are the static builds
  # that scripts/windows-deps makes from Debian's source packages; zlib is
  # Debian's libz-mingw-w64-dev; Boost is Debian's headers on their own, with
  # Boost.JSON and Boost.URL compiled from their sources into one library.
  # scripts/windows-deps keeps them in a cache folder outside the checkout:
  # $VANTOREL_CACHE_DIR, else $XDG_CACHE_HOME/vantorel, else ~/.cache/vantorel.
  if(DEFINED ENV{VANTOREL_CACHE_DIR} AND NOT "$ENV{VANTOREL_CACHE_DIR}" STREQUAL "")
    set(_vantorel_cache "$ENV{VANTOREL_CACHE_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_vantorel_cache "$ENV{XDG_CACHE_HOME}/vantorel")
  else()
    set(_vantorel_cache "$ENV{HOME}/.cache/vantorel")
  endif()
  set(VANTOREL_WINDOWS_DEPS_PREFIX "${_vantorel_cache}/windows-deps/prefix" CACHE PATH
      "Prefix holding the Windows libraries built by scripts/windows-deps")
  if(NOT EXISTS "${VANTOREL_WINDOWS_DEPS_PREFIX}/windows-deps.cmake")
    message(FATAL_ERROR "No Windows libraries in ${VANTOREL_WINDOWS_DEPS_PREFIX}: "
                        "run scripts/windows-deps first")
  endif()
  include("${VANTOREL_WINDOWS_DEPS_PREFIX}/windows-deps.cmake")
  find_package(OpenSSL 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(CURL REQUIRED CONFIG)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

  add_library(Boost::boost INTERFACE IMPORTED)
  set_target_properties(Boost::boost PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${WINDOWS_DEPS_BOOST_INCLUDE_DIR}")
  add_library(vantorel_boost_sources STATIC cmake/windows-deps/windows_boost_sources.cpp)
  target_link_libraries(vantorel_boost_sources PUBLIC Boost::boost)
  add_library(Boost::json ALIAS vantorel_boost_sources)
  add_library(Boost::url ALIAS vantorel_boost_sources)
elseif(NOT VANTOREL_WINDOWS_SERVICE_HOST_ONLY)
  find_package(Boost 1.81 REQUIRED COMPONENTS json url)
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
endif()

if(VANTOREL_BUILD_TESTS)
  if(VANTOREL_GTEST_SOURCE_DIR)
    # GoogleTest built from source (a cross build has no installed copy).
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # Its project defines the GTest:: targets that find_package gives.
    add_subdirectory(${VANTOREL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest
                     EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
  find_package(benchmark QUIET)
endif()

# Asio keeps a few freed coroutine frames and handler blocks per thread for
# reuse (2 of each kind by default). A proxied request nests about a dozen
# coroutines, so a larger cache spares most of their allocations. The value
# shapes a per-thread structure that every translation unit must agree on,
# hence a definition for the whole tree rather than on the target below.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

# Boost.Asio and Beast are header-only; this target carries the flags
# every user of them needs.
if(NOT VANTOREL_WINDOWS_SERVICE_HOST_ONLY)
  add_library(vantorel_asio INTERFACE)
  target_link_libraries(vantorel_asio INTERFACE Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(vantorel_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
  if(WIN32)
    # Asio's sockets on Windows: Winsock and its extension functions.
    target_link_libraries(vantorel_asio INTERFACE ws2_32 mswsock)
  endif()
endif()
