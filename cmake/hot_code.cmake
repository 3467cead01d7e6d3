# Places the code that runs at start-up and on the usual requests side by side at the front of the
# program's text (GNU ld on Linux).
#
# The kernel maps a program's file pages 64 KiB at a time around each page it touches, so what a
# process keeps resident of its own code is decided by how many places of the text it touches,
# not by how much code runs: a few hundred kilobytes of functions spread over the whole text keep
# almost all of it resident. LIST (cmake/hot-code.txt, written by bench/hot_code.sh from profiles
# of the running service) names the input sections of the functions that ran, one linker-script
# input section description a line; they go, in that order, to the front of .text, and their
# constants to the front of .rodata. A name that no longer exists matches nothing, so the list can
# only go stale, never break the link: functions added since it was made are placed as the linker
# would anyway.
#
# The link also writes its map (<target>.map beside the program), from which bench/hot_code.sh
# reads which input section holds each function.
function(tavo_place_hot_code target list)  # ARGN: the link options
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines)
  set(code "")
  set(data "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    # One input section description: a file pattern and the sections in parentheses, nothing else
    # that the linker script language would read as a command.
    if(NOT line MATCHES "^(\\*[A-Za-z0-9_.+*-]*(:[A-Za-z0-9_.+-]+)?)\\(([A-Za-z0-9_.$]+)\\)$")
      message(FATAL_ERROR "${list}: not an input section description: ${line}")
    endif()
    set(files ${CMAKE_MATCH_1})
    set(section ${CMAKE_MATCH_3})
    string(APPEND code "    ${line}\n")
    # The constants of the same code (its string literals, tables and jump tables) likewise, in
    # front of the other read-only data: a function's own go in .rodata.<its section's name>.
    if(section STREQUAL ".text")
      string(APPEND data "    ${files}(.rodata .rodata.*)\n")
    else()
      string(REGEX REPLACE "^\\.text\\.((startup|unlikely|hot|exit)\\.)?" "" name ${section})
      string(APPEND data "    ${files}(.rodata.${name} .rodata.${name}.*)\n")
    endif()
  endforeach()
  # The linker's own script for this link (its options choose among several), with the lists put
  # at the front of .text and .rodata: the code stays in the one .text section that debuggers and
  # profilers (valgrind among them) look for.
  set(probe ${CMAKE_BINARY_DIR}/hot-code-probe)
  file(MAKE_DIRECTORY ${probe})
  file(WRITE ${probe}/probe.cpp "int main() {}\n")
  set(flags "")
  foreach(option IN LISTS ARGN)
    string(REGEX REPLACE "^LINKER:" "-Wl," option "${option}")
    list(APPEND flags "${option}")
  endforeach()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${probe}/probe.cpp -o ${probe}/probe ${flags} -Wl,--verbose
                  OUTPUT_VARIABLE verbose ERROR_QUIET RESULT_VARIABLE probed)
  string(FIND "${verbose}" "==================================================" first)
  string(FIND "${verbose}" "==================================================" last REVERSE)
  set(text_head "  .text           :\n  {\n")
  set(rodata_head "  .rodata         : {")
  if(NOT probed EQUAL 0 OR first EQUAL last OR first LESS 0)
    message(WARNING "the linker did not show its script: the program's code is left in the linker's order")
    return()
  endif()
  math(EXPR first "${first} + 51")
  math(EXPR length "${last} - ${first}")
  string(SUBSTRING "${verbose}" ${first} ${length} default)
  string(FIND "${default}" "${text_head}" at_text)
  string(FIND "${default}" "${rodata_head}" at_rodata)
  if(at_text LESS 0 OR at_rodata LESS 0)
    message(WARNING "the linker's script has no .text or .rodata where expected: the program's code is left in the "
                    "linker's order")
    return()
  endif()
  string(REPLACE "${text_head}" "${text_head}${code}" default "${default}")
  string(REPLACE "${rodata_head}" "${rodata_head}\n${data}   " default "${default}")
  set(script ${CMAKE_BINARY_DIR}/${target}-hot-code.ld)
  file(CONFIGURE OUTPUT ${script} CONTENT
"/* The linker's own script for ${target}, with the functions that run at start-up and on the usual
   requests (${list}, by cmake/hot_code.cmake) in front of the rest of the code and data. */
${default}" @ONLY)
  target_link_options(${target} PRIVATE LINKER:-T,${script} LINKER:-Map=$<TARGET_FILE_DIR:${target}>/${target}.map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
