# The script engine for plug-ins: Debian's single-file Duktape 2.7 built as a static library
# with our own configuration. Debian's shared library is built without the execution
# time-out hook, so a script that never returns could never be stopped; here the interrupt
# counter and the time-out check are on, and the engine is built as C++ with C++ exceptions
# as its error mechanism, so a script error unwinds our native functions like any exception
# (destructors run) instead of a longjmp over them.
set(QUORVEL_DUKTAPE_DIR /usr/share/duktape CACHE PATH "Folder with duktape.c, duktape.h, duk_config.h")
foreach(f duktape.c duktape.h duk_config.h)
  if(NOT EXISTS ${QUORVEL_DUKTAPE_DIR}/${f})
    message(FATAL_ERROR "${QUORVEL_DUKTAPE_DIR}/${f} is missing (install duktape-dev)")
  endif()
endforeach()

set(_duk_out ${CMAKE_BINARY_DIR}/duktape)
file(MAKE_DIRECTORY ${_duk_out})
configure_file(${QUORVEL_DUKTAPE_DIR}/duktape.c ${_duk_out}/duktape.cpp COPYONLY)
configure_file(${QUORVEL_DUKTAPE_DIR}/duktape.h ${_duk_out}/duktape.h COPYONLY)

file(READ ${QUORVEL_DUKTAPE_DIR}/duk_config.h _duk_config)
macro(_duk_switch from to)
  string(FIND "${_duk_config}" "${from}\n" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "duk_config.h: '${from}' not found; the Duktape configuration changed")
  endif()
  string(REPLACE "${from}\n" "${to}\n" _duk_config "${_duk_config}")
endmacro()
_duk_switch("#undef DUK_USE_INTERRUPT_COUNTER" "#define DUK_USE_INTERRUPT_COUNTER")
_duk_switch("#undef DUK_USE_EXEC_TIMEOUT_CHECK"
  "duk_bool_t quorvel_duk_exec_timeout(void *udata)@SEMI@\n#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) quorvel_duk_exec_timeout((udata))")
_duk_switch("#undef DUK_USE_CPP_EXCEPTIONS" "#define DUK_USE_CPP_EXCEPTIONS")
string(REPLACE "@SEMI@" ";" _duk_config "${_duk_config}")
file(WRITE ${_duk_out}/duk_config.h.new "${_duk_config}")
configure_file(${_duk_out}/duk_config.h.new ${_duk_out}/duk_config.h COPYONLY)

add_library(quorvel_duktape STATIC ${_duk_out}/duktape.cpp)
set_target_properties(quorvel_duktape PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
target_compile_options(quorvel_duktape PRIVATE -w)
target_include_directories(quorvel_duktape PRIVATE ${_duk_out})
# Only the wrapper sees the engine's header; the rest of the core keeps its compile line
# (and its cached objects).
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/platform/core/script_engine.cpp
  APPEND PROPERTY INCLUDE_DIRECTORIES ${_duk_out})
target_link_libraries(quorvel_duktape PUBLIC m)
