# The layering of src/, checked when CMake configures: common <- threads <- kernels <- module.
#  - src/common includes only common/; src/threads only common/ and threads/.
#  - Outside src/module and src/native (the frames of `_morva` and of `morva._native`), only the
#    Python side of a family (entry.cpp, *_entry.cpp and their *_entry.hpp headers) includes
#    module/, native/, Python.h or NumPy.
# The kernel libraries are also compiled without Python's include directories, so a slip that
# this check misses still fails to build.
function(morva_check_layering src_dir)
  file(GLOB files ${src_dir}/*/*.cpp ${src_dir}/*/*.hpp)
  set(violations)
  foreach(file IN LISTS files)
    get_filename_component(folder_path ${file} DIRECTORY)
    get_filename_component(folder ${folder_path} NAME)
    get_filename_component(name ${file} NAME)
    if(folder MATCHES "^(module|native)$" OR name MATCHES "(^|_)entry\\.(cpp|hpp)$")
      continue()
    endif()
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" included
                           "${line}")
      # Quoted includes name a folder of src/; angle brackets a system or library header.
      set(ours FALSE)
      if(line MATCHES "include[ \t]*\"")
        set(ours TRUE)
      endif()
      set(allowed TRUE)
      if(included MATCHES "^(Python\\.h|numpy/)" OR (ours AND included MATCHES "^(module|native)/"))
        set(allowed FALSE)
      elseif(ours AND folder STREQUAL "common" AND NOT included MATCHES "^common/")
        set(allowed FALSE)
      elseif(ours AND folder STREQUAL "threads" AND NOT included MATCHES "^(common|threads)/")
        set(allowed FALSE)
      endif()
      if(NOT allowed)
        file(RELATIVE_PATH shown ${src_dir} ${file})
        list(APPEND violations "  ${shown} includes ${included}")
      endif()
    endforeach()
  endforeach()
  if(violations)
    list(JOIN violations "\n" listed)
    message(FATAL_ERROR "Layering (common <- threads <- kernels <- module) broken:\n${listed}")
  endif()
endfunction()
