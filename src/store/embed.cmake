# Writes a header holding the given files as raw string literals.
# -DOUT=<header> -DNAMES=<n1;n2> -DFILES=<f1;f2>
set(content "// Generated at build time: files built into the binary.\n#pragma once\n#include <string_view>\nnamespace store::embedded {\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ ${file} text)
  string(APPEND content "inline constexpr std::string_view ${name} = R\"vela_embed(${text})vela_embed\";\n")
endforeach()
string(APPEND content "}  // namespace store::embedded\n")
file(WRITE ${OUT}.tmp "${content}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
