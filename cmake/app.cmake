# The facade and its bridge method table. Links the core only: no window, no HTTP server.
file(GLOB APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/*.cpp)
add_library(quorvel_app STATIC ${APP_SOURCES})
target_link_libraries(quorvel_app PUBLIC quorvel_core)
