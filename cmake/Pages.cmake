# The page build: vite turns pages/ into dist/, which the host embeds. The
# host is rebuilt whenever a page source or a file of dist/ changes.

# A build directory whose page settings differ from the usual ones (the
# benchmark's, with another feed) gives its pages a folder of their own, so
# that it never hands its pages to another build directory's host.
set(ORVANE_DIST_DIR "${CMAKE_SOURCE_DIR}/dist" CACHE PATH "Where the page build writes the pages the host embeds")
set(ORVANE_PAGES_STAMP "${CMAKE_BINARY_DIR}/pages.stamp")

if(ORVANE_BUILD_PAGES)
  find_program(ORVANE_NPX npx REQUIRED)
  file(GLOB_RECURSE _page_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/pages/*")
  add_custom_command(
    OUTPUT "${ORVANE_PAGES_STAMP}"
    COMMAND ${CMAKE_COMMAND} -E env
      "ORVANE_BACKEND_URL=${ORVANE_BACKEND_URL}"
      "ORVANE_ANON_KEY=${ORVANE_ANON_KEY}"
      "ORVANE_WEBSITE_URL=${ORVANE_WEBSITE_URL}"
      "ORVANE_GLOBAL_CHANNEL_ID=${ORVANE_GLOBAL_CHANNEL_ID}"
      "ORVANE_FEED=${ORVANE_FEED}"
      ${ORVANE_NPX} --no-install vite build --logLevel warn --outDir "${ORVANE_DIST_DIR}" --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch "${ORVANE_PAGES_STAMP}"
    DEPENDS ${_page_sources}
      "${CMAKE_SOURCE_DIR}/vite.config.js"
      "${CMAKE_SOURCE_DIR}/package.json"
      "${CMAKE_SOURCE_DIR}/build-settings.json"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "Building the pages (vite)"
    VERBATIM)
else()
  # dist/ comes from elsewhere (a separate page build).
  file(WRITE "${ORVANE_PAGES_STAMP}" "")
endif()
add_custom_target(orvane_pages DEPENDS "${ORVANE_PAGES_STAMP}")

# Files already in dist/ (re-globbed at every build, so a page build made by
# hand also triggers the embedding).
file(GLOB_RECURSE ORVANE_DIST_FILES CONFIGURE_DEPENDS "${ORVANE_DIST_DIR}/*")
