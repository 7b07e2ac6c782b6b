# Runs lumo-host once and checks its exit code and output.
#   HOST, EMULATOR   the program, and what runs it when cross-compiled
#   ARGS             its arguments, separated by '|'
#   EXIT             the exit code it must give
#   STDERR           a regex the one line on standard error must match
#                    (without it, standard error must stay empty)
#   STDOUT           regexes, separated by '|', that standard output must match
#   STDOUT_TAIL      a file whose text standard output must end with
#   NO_STDOUT        when set, standard output must stay empty
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${HOST} ${args}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
set(context "lumo-host ${args}\n--- exit: ${rc}\n--- stdout:\n${out}--- stderr:\n${err}")

if(NOT rc STREQUAL "${EXIT}")
  message(FATAL_ERROR "exit code ${rc}, want ${EXIT}\n${context}")
endif()
if(DEFINED STDERR)
  if(NOT err MATCHES "^lumo-host: [^\n]*\n$")
    message(FATAL_ERROR "standard error is not one line starting 'lumo-host: '\n${context}")
  endif()
  if(NOT err MATCHES "${STDERR}")
    message(FATAL_ERROR "standard error does not match '${STDERR}'\n${context}")
  endif()
elseif(NOT err STREQUAL "")
  message(FATAL_ERROR "standard error is not empty\n${context}")
endif()
if(NO_STDOUT AND NOT out STREQUAL "")
  message(FATAL_ERROR "standard output is not empty\n${context}")
endif()
if(DEFINED STDOUT)
  string(REPLACE "|" ";" patterns "${STDOUT}")
  foreach(pattern IN LISTS patterns)
    if(NOT out MATCHES "${pattern}")
      message(FATAL_ERROR "standard output does not match '${pattern}'\n${context}")
    endif()
  endforeach()
endif()
if(DEFINED STDOUT_TAIL)
  file(READ "${STDOUT_TAIL}" tail)
  string(LENGTH "${tail}" tail_length)
  string(LENGTH "${out}" out_length)
  set(end "")
  if(out_length GREATER_EQUAL tail_length)
    math(EXPR from "${out_length} - ${tail_length}")
    string(SUBSTRING "${out}" ${from} -1 end)
  endif()
  if(NOT end STREQUAL tail)
    message(FATAL_ERROR "standard output does not end with ${STDOUT_TAIL}:\n${tail}\n${context}")
  endif()
endif()
