# Places the code that runs at start-up and on the usual requests side by side at the front of the
# program's text (GNU ld on Linux).
#
# The kernel maps a program's file pages 64 KiB at a time around each page it touches, so what a
# process keeps resident of its own code is decided by how many places of the text it touches,
# not by how much code runs: a few hundred kilobytes of functions spread over the whole text keep
# almost all of it resident. LIST (cmake/hot-code.txt, written by bench/hot_code.sh from profiles
# of the running service) names the input sections of the functions that ran, one linker-script
# input section description a line; they go, in that order, into an output section inserted before
# .text. A name that no longer exists matches nothing, so the list can only go stale, never break
# the link: functions added since it was made are placed as the linker would anyway.
#
# The link also writes its map (<target>.map beside the program), from which bench/hot_code.sh
# reads which input section holds each function.
function(tavo_place_hot_code target list)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines)
  set(body "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    # One input section description: a file pattern and the sections in parentheses, nothing else
    # that the linker script language would read as a command.
    if(NOT line MATCHES "^\\*[A-Za-z0-9_.+*-]*(:[A-Za-z0-9_.+-]+)?\\([A-Za-z0-9_.$]+\\)$")
      message(FATAL_ERROR "${list}: not an input section description: ${line}")
    endif()
    string(APPEND body "    ${line}\n")
  endforeach()
  set(script ${CMAKE_BINARY_DIR}/${target}-hot-code.ld)
  file(CONFIGURE OUTPUT ${script} CONTENT
"/* Made from ${list} by cmake/hot_code.cmake: the functions that run at start-up and on the usual
   requests, side by side before the rest of the text. */
SECTIONS
{
  .text.hot :
  {
${body}  }
}
INSERT BEFORE .text;
" @ONLY)
  target_link_options(${target} PRIVATE LINKER:-T,${script} LINKER:-Map=$<TARGET_FILE_DIR:${target}>/${target}.map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
