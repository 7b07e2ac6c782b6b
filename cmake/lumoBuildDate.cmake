# The plug-in information's build date ("Mmm dd yyyy", as __DATE__ spells
# it). With SOURCE_DATE_EPOCH in the environment of the configure step, as
# reproducible builds set it, the date is that one, whatever the compiler
# (clang 14 ignores the variable for __DATE__): plugin/exports.cc gets it as
# LUMO_BUILD_DATE. Without it, exports.cc takes __DATE__, the day it was
# compiled.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP lumo_build_date "%b %d %Y" UTC)
  string(REGEX REPLACE " 0([1-9]) " "  \\1 " lumo_build_date "${lumo_build_date}")
  set_property(SOURCE plugin/exports.cc APPEND PROPERTY COMPILE_DEFINITIONS
               "LUMO_BUILD_DATE=\"${lumo_build_date}\"")
endif()
