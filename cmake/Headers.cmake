# A library exports its own folder of src/ and nothing else: its users include "core/X.h" through
# a root that holds only a link to that folder, so an include of a library a target does not
# link fails to compile instead of working by accident.
function(orvi_export_headers target)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
