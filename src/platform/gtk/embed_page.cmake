# Embeds a folder of page files as a GResource source file, at build time, because the page's
# file names (content hashes) are known only after the page is built.
#   cmake -DDIST=<built page or empty> -DFALLBACK=<folder> -DOUTPUT=<file.c> -DWORK=<dir>
#         -DCOMPILER=<glib-compile-resources> -DC_NAME=kelo_page -DPREFIX=/… -P embed_page.cmake
# The page in DIST is used when it has an index.html, else the fallback page. OUTPUT is only
# rewritten when its content changes, so an unchanged page compiles nothing.
if(DIST AND EXISTS "${DIST}/index.html")
  set(source "${DIST}")
else()
  set(source "${FALLBACK}")
endif()

file(GLOB_RECURSE files RELATIVE "${source}" "${source}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f ${files})
  string(REPLACE "&" "&amp;" escaped "${f}")
  string(REPLACE "<" "&lt;" escaped "${escaped}")
  string(REPLACE ">" "&gt;" escaped "${escaped}")
  # Text is stored compressed; images and fonts are compressed already.
  if(f MATCHES "\\.(html|js|mjs|css|json|map|svg|txt|gltf|obj|mtl|webmanifest)$")
    string(APPEND xml "    <file compressed=\"true\">${escaped}</file>\n")
  else()
    string(APPEND xml "    <file>${escaped}</file>\n")
  endif()
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/page.gresource.xml" "${xml}")
execute_process(
  COMMAND "${COMPILER}" --generate-source --c-name "${C_NAME}" --sourcedir "${source}"
          --target "${WORK}/page.c.tmp" "${WORK}/page.gresource.xml"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for ${source}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${WORK}/page.c.tmp" "${OUTPUT}")
file(WRITE "${WORK}/page-source.txt" "${source}\n")
