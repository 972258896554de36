# The embedding tool for a cross build: compiled for the build machine with
# its own C++ compiler and brotli, once per configure (again when its source
# changes).

set(_embed_source "${CMAKE_SOURCE_DIR}/host/tools/embed.cpp")
set(ORVANE_EMBED_TOOL "${CMAKE_BINARY_DIR}/native/orvane_embed")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_embed_source}")
if(NOT EXISTS "${ORVANE_EMBED_TOOL}" OR "${_embed_source}" IS_NEWER_THAN "${ORVANE_EMBED_TOOL}")
  find_program(ORVANE_NATIVE_CXX NAMES c++ g++ clang++ REQUIRED)
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/native")
  execute_process(
    COMMAND "${ORVANE_NATIVE_CXX}" -std=c++20 -O1 "${_embed_source}" -o "${ORVANE_EMBED_TOOL}" -lbrotlienc
    RESULT_VARIABLE _embed_status
    ERROR_VARIABLE _embed_output)
  if(NOT _embed_status EQUAL 0)
    message(FATAL_ERROR "Could not build the embedding tool for the build machine:\n${_embed_output}")
  endif()
endif()
