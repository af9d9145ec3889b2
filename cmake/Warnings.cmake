# Our own targets build with the full warning set; third-party headers come in as SYSTEM.
function(orvi_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()
