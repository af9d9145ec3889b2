# Builds cmake/publisher-apps (the demo applications and the test fixtures that stand for
# publishers' applications) with gcc and g++ in every build, as publishers build them, and
# offers each library as an imported target of the same name.
include(ExternalProject)
find_program(ORVI_PUBLISHER_CC NAMES gcc REQUIRED)
find_program(ORVI_PUBLISHER_CXX NAMES g++ REQUIRED)

set(ORVI_PUBLISHER_LIBRARIES)
foreach(app TextViewer ColorMixer)
  foreach(version 1.0.0.0 1.1.0.0 1.2.0.0)
    string(REPLACE "." "_" suffix "${version}")
    list(APPEND ORVI_PUBLISHER_LIBRARIES
      "demo_${app}_${suffix}=${CMAKE_BINARY_DIR}/tools/demo-apps/${version}/${app}.so")
  endforeach()
endforeach()
if(ORVI_BUILD_TESTS)
  foreach(fixture recording_app no_exit_app events_app)
    list(APPEND ORVI_PUBLISHER_LIBRARIES "${fixture}=${CMAKE_BINARY_DIR}/tests/launcher/${fixture}.so")
  endforeach()
endif()

set(byproducts)
foreach(entry ${ORVI_PUBLISHER_LIBRARIES})
  string(REGEX REPLACE "=.*" "" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  list(APPEND byproducts ${file})
endforeach()

ExternalProject_Add(orvi_publisher_apps
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/publisher-apps
  BINARY_DIR ${CMAKE_BINARY_DIR}/publisher-apps
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=${ORVI_PUBLISHER_CC}
    -DCMAKE_CXX_COMPILER=${ORVI_PUBLISHER_CXX}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
    -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    -DQt6_DIR=${Qt6_DIR}
    -DORVI_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DORVI_OUTPUT_DIR=${CMAKE_BINARY_DIR}
    -DORVI_TEST_FIXTURES=${ORVI_BUILD_TESTS}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j2
  INSTALL_COMMAND ""
  # Its own build decides what is out of date.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${byproducts})

foreach(entry ${ORVI_PUBLISHER_LIBRARIES})
  string(REGEX REPLACE "=.*" "" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  add_library(${name} MODULE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file})
  add_dependencies(${name} orvi_publisher_apps)
endforeach()
