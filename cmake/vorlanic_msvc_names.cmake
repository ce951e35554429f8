# The seven exports with C++ linkage: GCC's (Itanium) name of each
# declaration in include/vorlanic.h, and the name a Microsoft compiler gives
# the same stdcall declaration, under which the DLL exports it.
set(VORLANIC_MSVC_NAMES
  "_Z17ZREDU_AnswerStartiiPKiii=?ZREDU_AnswerStart@@YGHHHPBHHH@Z"
  "_Z16ZREDU_AnswerStopii=?ZREDU_AnswerStop@@YGHHH@Z"
  "_Z14ZREDU_AttStartiPKci=?ZREDU_AttStart@@YGHHPBDH@Z"
  "_Z14ZREDU_AttCloseiPKci=?ZREDU_AttClose@@YGHHPBDH@Z"
  "_Z15ZREDU_HeartBeatii=?ZREDU_HeartBeat@@YGHHH@Z"
  "_Z19ZREDU_StartRecvDatai=?ZREDU_StartRecvData@@YGHH@Z"
  "_Z18ZREDU_StopRecvDatai=?ZREDU_StopRecvData@@YGHH@Z")

# vorlanic_msvc_name(<itanium> <out>): the Microsoft name, or "" if unknown.
function(vorlanic_msvc_name itanium out)
  foreach(pair ${VORLANIC_MSVC_NAMES})
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 from)
    list(GET parts 1 to)
    if(from STREQUAL itanium)
      set(${out} "${to}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()
