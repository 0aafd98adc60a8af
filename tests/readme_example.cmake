# Compiles the C program of README.md's "Loading a library" section (its
# ```c block) as a user would and runs it on a library: it must build
# without warnings, exit 0 and print what the ```text block after it shows,
# and exit nonzero when the library cannot be loaded.
#
#   cmake -DREADME=... -DCC=... -DINCLUDE_DIR=... -DLIB=... -DWORK_DIR=...
#         [-DEXTRA_FLAGS="-fa -fb"] -P readme_example.cmake

foreach(v README CC INCLUDE_DIR LIB WORK_DIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "readme_example.cmake needs -D${v}=...")
  endif()
endforeach()

file(READ "${README}" text)
string(FIND "${text}" "\n## Loading a library\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no \"## Loading a library\" section in ${README}")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${text}" 0 ${end} text)
endif()

# Sets out to the body of the first block fenced as ```<kind> in section
# and rest to what follows the block.
function(fenced_block kind section out rest)
  string(FIND "${section}" "\n```${kind}\n" open)
  if(open EQUAL -1)
    message(FATAL_ERROR "no ```${kind} block in the \"Loading a library\" section")
  endif()
  string(LENGTH "\n```${kind}\n" fence)
  math(EXPR open "${open} + ${fence}")
  string(SUBSTRING "${section}" ${open} -1 body)
  string(FIND "${body}" "\n```" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "the ```${kind} block of \"Loading a library\" is not closed")
  endif()
  math(EXPR length "${close} + 1")
  string(SUBSTRING "${body}" 0 ${length} block)
  string(SUBSTRING "${body}" ${length} -1 after)
  set(${out} "${block}" PARENT_SCOPE)
  set(${rest} "${after}" PARENT_SCOPE)
endfunction()

fenced_block(c "${text}" program after_program)
fenced_block(text "${after_program}" expected after_expected)

separate_arguments(extra_flags UNIX_COMMAND "${EXTRA_FLAGS}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(source "${WORK_DIR}/readme_example.c")
set(exe "${WORK_DIR}/readme_example")
file(WRITE "${source}" "${program}")
file(REMOVE "${exe}")

execute_process(
  COMMAND "${CC}" -std=c99 -Wall -Wextra -Werror ${extra_flags} -I "${INCLUDE_DIR}" -o "${exe}" "${source}" -ldl
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C program does not compile (${rc}):\n${out}${err}")
endif()

execute_process(COMMAND "${exe}" "${LIB}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C program exited with ${rc} on ${LIB}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "the README's C program printed\n${out}but the README shows\n${expected}")
endif()

execute_process(COMMAND "${exe}" "${WORK_DIR}/no_such_library.so" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "the README's C program exited 0 without a library to load")
endif()
