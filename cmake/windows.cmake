# The third-party side of the Windows build (cmake/mingw-w64-x86_64.cmake). Debian ships no Windows
# build of OpenSSL, Boost's compiled parts, spdlog or GoogleTest, so:
# - Boost (Asio, Beast, System), spdlog and fmt are used header-only from the host's headers; the
#   Boost.JSON and Boost.URL sources are compiled into tavo_boost through their single-file src.hpp;
# - the host's headers are reached through a build-tree folder that links to those three trees
#   only, so that /usr/include itself (glibc's headers) never joins the MinGW include path;
# - OpenSSL's place is taken by Windows itself (CNG, the data-protection API, WinHTTP);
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
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS)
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

# What stands in for OpenSSL, and Asio's and the service manager's system libraries.
set(TAVO_PLATFORM_LIBS ws2_32 mswsock bcrypt crypt32 iphlpapi winhttp advapi32)

# GoogleTest from source; the stub config lets tests/ keep its find_package(GTest).
if(TAVO_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  file(WRITE ${CMAKE_BINARY_DIR}/gtest-config/GTestConfig.cmake
       "# GoogleTest is part of this build (cmake/windows.cmake).\n")
  set(GTest_DIR ${CMAKE_BINARY_DIR}/gtest-config CACHE PATH "" FORCE)
endif()
