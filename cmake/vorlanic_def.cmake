# Writes the .def file of vorlanic.dll from what the core's objects define:
# every global ZREDU_ function is exported under the name a host looks up.
# Also writes the .def of the import library, which maps the names a MinGW
# host's objects refer to (ZREDU_Init@0, ...) to those exports, and the .def
# of the Microsoft-style import library (llvm-dlltool -k), which lists the
# names a Microsoft compiler's objects refer to: ZREDU_Init@0 (imported
# without its decoration), ZREDU_About, and the seven C++ names as exported.
#
#   cmake -DNM=<nm> -DOBJECTS=<a|b|...> -DOUTPUT=<file.def>
#         -DIMPORT_OUTPUT=<file.def> -DMSVC_OUTPUT=<file.def> -P vorlanic_def.cmake
#
# i686 object names carry a leading underscore; stdcall adds @<argument bytes>.
#   _ZREDU_Init@0                  stdcall, C      -> ZREDU_Init = ZREDU_Init@0
#   _ZREDU_About                   cdecl, C        -> ZREDU_About
#   __Z19ZREDU_StartRecvDatai@4    stdcall, C++    -> ?ZREDU_StartRecvData@@YGHH@Z = _Z19ZREDU_StartRecvDatai@4
# A C++-linkage export missing from the name table stops the build, so no
# export is ever left out of the DLL unnoticed.
include(${CMAKE_CURRENT_LIST_DIR}/vorlanic_msvc_names.cmake)

string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND ${NM} -g --defined-only ${objects}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on the core's objects")
endif()

string(REPLACE "\n" ";" lines "${symbols}")
set(exports "")
set(imports "")
set(msvc_imports "")
foreach(line ${lines})
  if(NOT line MATCHES "^[0-9a-fA-F]+ T _(.+)$")
    continue()
  endif()
  set(symbol "${CMAKE_MATCH_1}")
  if(symbol MATCHES "^(ZREDU_[A-Za-z0-9_]+)@[0-9]+$")
    list(APPEND exports "${CMAKE_MATCH_1} = ${symbol}")
    list(APPEND imports "${symbol} == ${CMAKE_MATCH_1}")
    list(APPEND msvc_imports "${symbol}")
  elseif(symbol MATCHES "^ZREDU_[A-Za-z0-9_]+$")
    list(APPEND exports "${symbol}")
    list(APPEND imports "${symbol}")
    list(APPEND msvc_imports "${symbol}")
  elseif(symbol MATCHES "^(_Z[0-9]+ZREDU_[A-Za-z0-9_]+)(@[0-9]+)?$")
    vorlanic_msvc_name("${CMAKE_MATCH_1}" msvc)
    if(msvc STREQUAL "")
      message(FATAL_ERROR "no Microsoft name for the C++ export ${CMAKE_MATCH_1}: "
                          "add it to cmake/vorlanic_msvc_names.cmake")
    endif()
    list(APPEND exports "${msvc} = ${symbol}")
    list(APPEND imports "${symbol} == ${msvc}")
    list(APPEND msvc_imports "${msvc}")
  endif()
endforeach()

# Rewritten only when it changes, so an unchanged set relinks nothing.
function(write_def file entries)
  list(REMOVE_DUPLICATES entries)
  list(SORT entries)
  set(text "LIBRARY vorlanic.dll\nEXPORTS\n")
  foreach(entry ${entries})
    string(APPEND text "  ${entry}\n")
  endforeach()
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()

write_def(${OUTPUT} "${exports}")
write_def(${IMPORT_OUTPUT} "${imports}")
write_def(${MSVC_OUTPUT} "${msvc_imports}")
