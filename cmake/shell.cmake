# Window mode: GTK 3 + WebKitGTK 4.1 in a module (libquorvel_window.so beside the program)
# that the program loads only in window mode. quorvel_shell itself links no GTK: the mode
# choice and the module loader. The module takes log::write and userDownloadDir from the
# program, which therefore exports its symbols.
file(GLOB SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/shell/*.cpp)
list(FILTER SHELL_SOURCES EXCLUDE REGEX "gtk_window\\.cpp$")
add_library(quorvel_shell STATIC ${SHELL_SOURCES})
target_link_libraries(quorvel_shell PUBLIC quorvel_app quorvel_core ${CMAKE_DL_LIBS})

pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
if(GTK3_FOUND AND WEBKIT_FOUND)
  add_library(quorvel_window MODULE ${CMAKE_SOURCE_DIR}/src/platform/shell/gtk_window.cpp)
  target_include_directories(quorvel_window PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(quorvel_window PRIVATE QUORVEL_VERSION="${PROJECT_VERSION}")
  target_link_libraries(quorvel_window PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT
    nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
  set_target_properties(quorvel_window PROPERTIES
    PREFIX "lib" OUTPUT_NAME quorvel_window
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden)
else()
  message(WARNING "GTK 3 / WebKitGTK 4.1 not found: no window mode")
endif()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _quorvel_program_exports)
function(_quorvel_program_exports)
  if(TARGET quorvel)
    set_target_properties(quorvel PROPERTIES ENABLE_EXPORTS ON)
    if(TARGET quorvel_window)
      add_dependencies(quorvel quorvel_window)
    endif()
  endif()
endfunction()
