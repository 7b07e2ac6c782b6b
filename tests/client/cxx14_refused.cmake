# Compiles SOURCE with lumo_client.h as its header (header_alone.cc) in C++14,
# STANDARD being the compiler's flag for it: the compile must fail with the
# header's own error, and with no other.
execute_process(COMMAND ${COMPILER} ${STANDARD} -fsyntax-only -I${INCLUDE}
                        "-DLUMO_TEST_HEADER=\"lumo_client.h\"" -DLUMO_TEST_LOADER ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCHALL "error:" errors "${out}")
list(LENGTH errors count)
if(rc EQUAL 0 OR NOT count EQUAL 1 OR NOT out MATCHES "lumo_client.h needs C\\+\\+17 or later")
  message(FATAL_ERROR "a C++14 compile of lumo_client.h answered ${rc} with ${count} errors, "
                      "not its one error:\n${out}")
endif()
message(STATUS "refused as C++14: ${out}")
