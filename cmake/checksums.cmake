# Writes DIRECTORY/SHA256SUMS, in the format `sha256sum -c` reads, for every
# package in DIRECTORY (.deb, .tar.gz, .zip), sorted by name. NEW_FILES are
# packages about to be placed there, under the same names; their bytes are
# read where they are now.
function(gorvi_write_checksums directory)
  file(GLOB present ${directory}/*.deb ${directory}/*.tar.gz ${directory}/*.zip)
  set(names)
  foreach(path IN LISTS present ARGN)
    get_filename_component(name ${path} NAME)
    string(MAKE_C_IDENTIFIER "${name}" key)
    set(path_of_${key} ${path})
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(sums "")
  foreach(name IN LISTS names)
    string(MAKE_C_IDENTIFIER "${name}" key)
    file(SHA256 ${path_of_${key}} sum)
    string(APPEND sums "${sum}  ${name}\n")
  endforeach()
  file(WRITE ${directory}/SHA256SUMS "${sums}")
endfunction()
