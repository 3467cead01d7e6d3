# The third-party side of the Windows build (cmake/mingw-w64-x86_64.cmake). Debian ships no Windows
# build of OpenSSL, Boost's compiled parts, spdlog or GoogleTest, so:
# - Boost (Asio, Beast, System), spdlog and fmt are used header-only from the host's headers; the
#   Boost.JSON and Boost.URL sources are compiled into tavo_boost through their single-file src.hpp;
# - the host's headers are reached through a build-tree folder that links to those three trees
#   only, so that /usr/include itself (glibc's headers) never joins the MinGW include path;
# - OpenSSL, for the HTTPS listener and its certificate only, is built for MinGW-w64 from Debian's
#   source package and kept in a per-machine cache outside the tree (scripts/openssl-windows); the
#   other uses of OpenSSL on Linux are Windows' own here (CNG, the data-protection API, WinHTTP);
# - GoogleTest is built from Debian's sources (package googletest);
# - zlib is Debian's MinGW build (libz-mingw-w64-dev).
set(TAVO_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${TAVO_HOST_INCLUDE})
foreach(tree boost spdlog fmt)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: run scripts/setup --windows")
  endif()
  file(CREATE_LINK /usr/include/${tree} ${TAVO_HOST_INCLUDE}/${tree} SYMBOLIC)
endforeach()

# Windows 10 / Server 2016 and later.
# _POSIX_THREAD_SAFE_FUNCTIONS: MinGW's localtime_r and gmtime_r.
# BOOST_SYSTEM_USE_UTF8: Boost's error messages in UTF-8, not in the ANSI code page.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS
  BOOST_SYSTEM_USE_UTF8)
# The programs start at wmain, which gets its arguments as UTF-16 (a plain main gets them in the
# ANSI code page, where Chinese text is lost).
set(TAVO_WIDE_ENTRY -municode)
# Asio and Beast make more sections than the default COFF object allows.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static -static-libgcc -static-libstdc++)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${TAVO_HOST_INCLUDE}
  INTERFACE_INCLUDE_DIRECTORIES ${TAVO_HOST_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
add_library(Boost::json INTERFACE IMPORTED)
add_library(Boost::url INTERFACE IMPORTED)

# The names Debian's spdlog and fmt packages give their header-only forms.
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
set_target_properties(fmt::fmt-header-only PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TAVO_HOST_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY")
add_library(spdlog::spdlog_header_only INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog_header_only PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TAVO_HOST_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL")

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# The static OpenSSL build: made once per machine (a few minutes), found at once after that.
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/openssl-windows
  OUTPUT_VARIABLE TAVO_OPENSSL_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE openssl_result)
if(NOT openssl_result EQUAL 0 OR NOT EXISTS ${TAVO_OPENSSL_PREFIX}/lib/libssl.a)
  message(FATAL_ERROR "OpenSSL for MinGW-w64 could not be built (scripts/openssl-windows)")
endif()
message(STATUS "OpenSSL for MinGW-w64: ${TAVO_OPENSSL_PREFIX}")
# Configured again (building OpenSSL again when needed) when the script's version or options
# change, or when the cached build is removed.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/scripts/openssl-windows ${TAVO_OPENSSL_PREFIX}/.complete)
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${TAVO_OPENSSL_PREFIX}/lib/libcrypto.a
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${TAVO_OPENSSL_PREFIX}/include
  INTERFACE_INCLUDE_DIRECTORIES ${TAVO_OPENSSL_PREFIX}/include
  # What OpenSSL's own Windows code calls (sockets, the certificate store, random, the console).
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;user32;advapi32;bcrypt")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${TAVO_OPENSSL_PREFIX}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# OpenSSL for the listener's TLS; what stands in for it elsewhere; Asio's and the service
# manager's system libraries.
set(TAVO_PLATFORM_LIBS OpenSSL::SSL OpenSSL::Crypto ws2_32 mswsock bcrypt crypt32 iphlpapi winhttp advapi32)

# GoogleTest from source; the stub config lets tests/ keep its find_package(GTest).
if(TAVO_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  file(WRITE ${CMAKE_BINARY_DIR}/gtest-config/GTestConfig.cmake
       "# GoogleTest is part of this build (cmake/windows.cmake).\n")
  set(GTest_DIR ${CMAKE_BINARY_DIR}/gtest-config CACHE PATH "" FORCE)
endif()
