# The README as a package installs it: a package holds the program, the
# license, the manual page and this file, not the rest of the sources, so
# every link of the README to another file of the sources is written as its
# text alone, and a last paragraph says where the files it names are: in the
# source archive published beside the packages, which holds every file.
#   cmake -DINPUT=README.md -DOUTPUT=... -DSOURCE_ARCHIVE=gorvi-VERSION-source.tar.gz -P package-readme.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${INPUT} text)
set(written "")
set(named)
# [text](target): a target without a scheme and not an anchor of this file
# is another file of the sources.
set(link "\\[([^][]*)\\]\\(([^()]*)\\)")
while(text MATCHES "${link}")
  string(FIND "${text}" "${CMAKE_MATCH_0}" at)
  string(LENGTH "${CMAKE_MATCH_0}" length)
  set(label "${CMAKE_MATCH_1}")
  set(target "${CMAKE_MATCH_2}")
  string(SUBSTRING "${text}" 0 ${at} before)
  math(EXPR after "${at} + ${length}")
  string(SUBSTRING "${text}" ${after} -1 text)
  if(target MATCHES "^[a-zA-Z][a-zA-Z0-9+.-]*:" OR target MATCHES "^#")
    string(APPEND written "${before}${CMAKE_MATCH_0}")
    continue()
  endif()
  string(REGEX REPLACE "#.*$" "" file "${target}")
  list(APPEND named ${file})
  string(FIND "${label}" "${file}" label_names_it)
  if(label_names_it EQUAL -1)
    string(APPEND written "${before}${label} (`${file}`)")
  else()
    string(APPEND written "${before}${label}")
  endif()
endwhile()
string(APPEND written "${text}")
if(named)
  list(REMOVE_DUPLICATES named)
  list(JOIN named "`\n- `" files)
  string(APPEND written "
## The files this README names

This copy of the README comes with a package, which holds the program, the
license and the manual page beside it. The other files it names are in the
source archive, `${SOURCE_ARCHIVE}`, published beside the packages, which
holds every file of gorvi's sources:

- `${files}`
")
endif()
file(WRITE ${OUTPUT} "${written}")
