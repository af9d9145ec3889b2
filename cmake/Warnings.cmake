# Our own targets build with the full warning set; third-party headers come in as SYSTEM.
# The test build (scripts/test) turns warnings into errors: the tree has none, so a new one
# stops the build instead of joining a list nobody reads.
option(ORVI_WERROR "Treat warnings of our own targets as errors" OFF)
function(orvi_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ORVI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
