# The local UI server (cpp-httplib, a compiled library built with OpenSSL, zlib and brotli:
# its compile definitions come from pkg-config and must match) and the embedded page.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

file(GLOB SERVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/server/*.cpp)
add_library(quorvel_server STATIC ${SERVER_SOURCES})
target_link_libraries(quorvel_server PUBLIC quorvel_app quorvel_core PkgConfig::HTTPLIB)

# The page: `npm run build` in frontend/ (when asked for and node_modules exists), then
# frontend/dist/* (or the placeholder page) becomes a generated source of quorvel_page.
set(PAGE_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(PAGE_GEN ${CMAKE_BINARY_DIR}/generated/embedded_page.cpp)
set(PAGE_STAMP ${CMAKE_BINARY_DIR}/generated/page_build.stamp)
set(PAGE_PLACEHOLDER ${CMAKE_SOURCE_DIR}/src/server/placeholder/index.html)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)

set(PAGE_BUILD_DEPS)
if(QUORVEL_BUILD_PAGE AND EXISTS ${PAGE_DIR}/node_modules)
  file(GLOB_RECURSE PAGE_SOURCES CONFIGURE_DEPENDS
    ${PAGE_DIR}/src/* ${PAGE_DIR}/public/*)
  list(APPEND PAGE_SOURCES ${PAGE_DIR}/index.html ${PAGE_DIR}/package.json ${PAGE_DIR}/vite.config.ts)
  add_custom_command(
    OUTPUT ${PAGE_STAMP}
    COMMAND npm run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch ${PAGE_STAMP}
    WORKING_DIRECTORY ${PAGE_DIR}
    DEPENDS ${PAGE_SOURCES}
    COMMENT "Building the page (npm run build)"
    VERBATIM)
  set(PAGE_BUILD_DEPS ${PAGE_STAMP})
endif()

# Runs every build (cheap: hashes the files) so a changed dist is always picked up; the
# generated source is only rewritten when its content changes.
add_custom_target(quorvel_page_gen
  COMMAND ${CMAKE_COMMAND} -DDIST=${PAGE_DIR}/dist -DPLACEHOLDER=${PAGE_PLACEHOLDER} -DOUT=${PAGE_GEN}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_page.cmake
  DEPENDS ${PAGE_BUILD_DEPS}
  BYPRODUCTS ${PAGE_GEN}
  COMMENT "Embedding the page files"
  VERBATIM)

add_library(quorvel_page STATIC ${PAGE_GEN})
add_dependencies(quorvel_page quorvel_page_gen)
target_link_libraries(quorvel_page PUBLIC quorvel_server)

# Only the program itself carries the page; tests bring their own files.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _quorvel_link_page)
function(_quorvel_link_page)
  if(TARGET quorvel)
    target_link_libraries(quorvel PRIVATE quorvel_page)
  endif()
endfunction()
