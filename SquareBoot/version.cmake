# cmake -DSOURCE=DIR -DOUT=FILE -P version.cmake: FILE with the commit DIR is at and whether its
# tracked files had changes. Written only when that changes, so that nothing else is rebuilt and
# the same commit always builds the same image; outside a clone the commit is empty.
execute_process(COMMAND git -C ${SOURCE} rev-parse --verify HEAD
                OUTPUT_VARIABLE commit RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(changed 0)
if(failed)
  set(commit "")
else()
  execute_process(COMMAND git -C ${SOURCE} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE status ERROR_QUIET)
  if(NOT status STREQUAL "")
    set(changed 1)
  endif()
endif()
file(CONFIGURE OUTPUT ${OUT} CONTENT "// Written by SquareBoot/version.cmake.
#define SQUAREBOOT_COMMIT \"${commit}\"
#define SQUAREBOOT_TREE_CHANGED ${changed}
")
