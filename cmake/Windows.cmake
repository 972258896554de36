# What the Windows build needs besides the compiler, fetched into the build
# folder at configure time and never kept in the repository:
#   - the WebView2 SDK (NuGet package Microsoft.Web.WebView2, restored with
#     `dotnet restore`): headers and the loader DLL shipped beside the exe;
#   - in a cross build from Debian, the brotli decoder's sources (Debian's
#     source package, fetched with apt-get into a private package list) and
#     forwarding headers for the few Windows header names that the SDK writes
#     in another case than mingw-w64 does.

enable_language(RC)

set(ORVANE_WEBVIEW2_VERSION "1.0.2903.40" CACHE STRING "Version of the Microsoft.Web.WebView2 NuGet package")
set(ORVANE_DEPS_DIR "${CMAKE_BINARY_DIR}/_deps")
set(ORVANE_WIN32_INCLUDE_DIR "${ORVANE_DEPS_DIR}/include")
file(MAKE_DIRECTORY "${ORVANE_WIN32_INCLUDE_DIR}")

# --- WebView2 SDK -------------------------------------------------------------
set(_wv2_packages "${ORVANE_DEPS_DIR}/nuget")
string(TOLOWER "${_wv2_packages}/microsoft.web.webview2/${ORVANE_WEBVIEW2_VERSION}" ORVANE_WEBVIEW2_DIR)
if(NOT EXISTS "${ORVANE_WEBVIEW2_DIR}/build/native/include/WebView2.h")
  find_program(ORVANE_DOTNET dotnet REQUIRED)
  set(_wv2_project "${ORVANE_DEPS_DIR}/webview2-restore/restore.csproj")
  file(WRITE "${_wv2_project}" "<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup><TargetFramework>net8.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include=\"Microsoft.Web.WebView2\" Version=\"${ORVANE_WEBVIEW2_VERSION}\" /></ItemGroup>
</Project>
")
  message(STATUS "Restoring Microsoft.Web.WebView2 ${ORVANE_WEBVIEW2_VERSION}")
  execute_process(
    COMMAND "${ORVANE_DOTNET}" restore "${_wv2_project}" --packages "${_wv2_packages}" --nologo -v quiet
    RESULT_VARIABLE _wv2_status
    OUTPUT_VARIABLE _wv2_output
    ERROR_VARIABLE _wv2_output)
  if(NOT _wv2_status EQUAL 0 OR NOT EXISTS "${ORVANE_WEBVIEW2_DIR}/build/native/include/WebView2.h")
    message(FATAL_ERROR "Could not restore the WebView2 SDK:\n${_wv2_output}")
  endif()
endif()
set(ORVANE_WEBVIEW2_INCLUDE_DIR "${ORVANE_WEBVIEW2_DIR}/build/native/include")
set(ORVANE_WEBVIEW2_LOADER_DLL "${ORVANE_WEBVIEW2_DIR}/runtimes/win-x64/native/WebView2Loader.dll")

# --- Header names ----------------------------------------------------------------
# The SDK includes "EventToken.h"; mingw-w64 ships it as eventtoken.h, which
# a case-sensitive file system does not find.
if(CMAKE_CROSSCOMPILING)
  # Written only when it differs, so that configuring again rebuilds nothing.
  file(CONFIGURE OUTPUT "${ORVANE_WIN32_INCLUDE_DIR}/EventToken.h" CONTENT "#pragma once\n#include <eventtoken.h>\n")
  # nlohmann/json is header-only: Debian's copy serves the cross build too,
  # without putting the build machine's /usr/include on the include path.
  if(NOT EXISTS "${ORVANE_WIN32_INCLUDE_DIR}/nlohmann")
    file(CREATE_LINK /usr/include/nlohmann "${ORVANE_WIN32_INCLUDE_DIR}/nlohmann" SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${ORVANE_WIN32_INCLUDE_DIR}")
else()
  find_package(nlohmann_json 3.10 REQUIRED)
endif()

# --- brotli decoder ------------------------------------------------------------
# MSYS2 and vcpkg provide brotli with pkg-config files; a cross build from
# Debian compiles the decoder from Debian's source package.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
  set(ORVANE_BROTLI_DECODER PkgConfig::BROTLI)
else()
  set(_brotli_src "${ORVANE_DEPS_DIR}/brotli")
  if(NOT EXISTS "${_brotli_src}/c/dec/decode.c")
    set(_apt "${ORVANE_DEPS_DIR}/apt")
    file(MAKE_DIRECTORY "${_apt}/lists/partial" "${_apt}/download")
    file(WRITE "${_apt}/sources.list" "deb-src http://deb.debian.org/debian bookworm main\n")
    set(_apt_options -q -o "Dir::Etc::SourceList=${_apt}/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=${_apt}/lists")
    message(STATUS "Fetching the brotli sources (Debian source package)")
    execute_process(COMMAND apt-get ${_apt_options} update
      RESULT_VARIABLE _apt_status OUTPUT_QUIET ERROR_VARIABLE _apt_output)
    if(_apt_status EQUAL 0)
      execute_process(COMMAND apt-get ${_apt_options} source --download-only brotli
        WORKING_DIRECTORY "${_apt}/download" RESULT_VARIABLE _apt_status OUTPUT_QUIET ERROR_VARIABLE _apt_output)
    endif()
    file(GLOB _brotli_tarball "${_apt}/download/brotli_*.orig.tar.*")
    if(NOT _apt_status EQUAL 0 OR NOT _brotli_tarball)
      message(FATAL_ERROR "Could not fetch the brotli sources with apt-get:\n${_apt_output}")
    endif()
    file(ARCHIVE_EXTRACT INPUT "${_brotli_tarball}" DESTINATION "${_apt}/unpacked")
    file(GLOB _brotli_top "${_apt}/unpacked/*")
    file(RENAME "${_brotli_top}" "${_brotli_src}")
    file(REMOVE_RECURSE "${_apt}")
  endif()
  file(GLOB _brotli_sources "${_brotli_src}/c/common/*.c" "${_brotli_src}/c/dec/*.c")
  enable_language(C)
  add_library(orvane_brotli_dec STATIC ${_brotli_sources})
  target_include_directories(orvane_brotli_dec SYSTEM PUBLIC "${_brotli_src}/c/include")
  target_compile_options(orvane_brotli_dec PRIVATE -O2 -w)
  set(ORVANE_BROTLI_DECODER orvane_brotli_dec)
endif()

# GCC 12 reports false -Wrestrict overlaps inside libstdc++'s own string code
# at -O2 and above (GCC bug 105329); nothing of the project's is concerned.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(orvane_warnings INTERFACE -Wno-restrict)
endif()

# Programs carry the compiler's runtime (libstdc++, libgcc, winpthread)
# inside, so nothing but WebView2Loader.dll has to be shipped beside them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-static)
endif()

# Authenticode signing of the programs and the installer.
include("${CMAKE_CURRENT_LIST_DIR}/Signing.cmake")
