# Writes OUTPUT, the man page of lumo-host, from what HOST prints for --help:
# its first two lines give the synopsis and description, the lines starting
# with an option the OPTIONS section (indented lines continue the one above),
# and the text from "Exit codes:" on the EXIT STATUS section. VERSION is the
# project's.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${HOST}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${HOST} --help answered ${rc}")
endif()
# roff: a backslash is written \e, a minus sign \-.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REPLACE ";" "<semicolon>" help "${help}")  # kept apart from the list of lines
string(REGEX REPLACE "\n$" "" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
list(POP_FRONT lines usage description)
string(REGEX REPLACE "^usage: [^ ]+ " "" usage "${usage}")
string(REGEX REPLACE "[.]$" "" summary "${description}")
string(SUBSTRING "${summary}" 0 1 first)
string(SUBSTRING "${summary}" 1 -1 rest)
string(TOLOWER "${first}" first)
string(CONCAT page ".TH LUMO\\-HOST 1 \"\" \"lumo ${VERSION}\" \"User Commands\"\n"
         ".SH NAME\nlumo\\-host \\- ${first}${rest}\n"
         ".SH SYNOPSIS\n.B lumo\\-host\n${usage}\n"
         ".SH DESCRIPTION\n${description}\n.SH OPTIONS\n")
set(section options)
foreach(line IN LISTS lines)
  if(line MATCHES "^Exit codes: (.*)")
    string(APPEND page ".SH \"EXIT STATUS\"\n${CMAKE_MATCH_1}\n")
    set(section exit)
  elseif(section STREQUAL "options" AND line MATCHES "^  (\\\\-[^ ,]*( [A-Z]+)?(, \\\\-[^ ]*)?) +(.*)$")
    string(APPEND page ".TP\n.B ${CMAKE_MATCH_1}\n${CMAKE_MATCH_4}\n")
  elseif(line MATCHES "^ +(.*)$")
    string(APPEND page "${CMAKE_MATCH_1}\n")
  elseif(NOT line STREQUAL "")
    string(APPEND page "${line}\n")
  endif()
endforeach()
string(REPLACE "<semicolon>" ";" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
