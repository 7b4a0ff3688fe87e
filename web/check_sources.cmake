# Run by the page build: stops it when a file under web/src is not in web/CMakeLists.txt's list,
# since an unlisted file would not rebuild the page when it changes.
# Inputs: WEB_DIR (the web folder), LISTED (the listed files, joined with "|").
cmake_policy(SET CMP0057 NEW)
string(REPLACE "|" ";" LISTED "${LISTED}")
file(GLOB_RECURSE present LIST_DIRECTORIES false ${WEB_DIR}/src/*)
set(missing "")
foreach(file IN LISTS present)
  if(NOT file IN_LIST LISTED)
    file(RELATIVE_PATH name ${WEB_DIR} ${file})
    string(APPEND missing "\n  ${name}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "These page files are not listed in web/CMakeLists.txt (web_sources):${missing}")
endif()
