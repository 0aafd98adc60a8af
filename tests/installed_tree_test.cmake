# Installs the build into a scratch prefix, checks the installed layout and
# builds and runs the direct-link host against it the way a user would:
#   cc host.c -I P/include -L P/lib -lwbm_toe_contact_p1 -Wl,-rpath,P/lib
foreach(var BUILD_DIR PREFIX LIBDIR INCLUDEDIR C_COMPILER SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "installed_tree_test.cmake: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed:\n${log}")
endif()

set(libraries
    wbm_toe_contact_p1 wbm_toe_contact_p2 wbm_notoe_contact_p1 wbm_notoe_contact_p1b wbm_notoe_contact_p2
    wbm_toe_points_p1 wbm_toe_points_p2 wbm_notoe_points_p1b wbm_notoe_points_p1 wbm_notoe_points_p2)
set(expected "${INCLUDEDIR}/wbm_model_functions.h")
foreach(l IN LISTS libraries)
  list(APPEND expected "${LIBDIR}/lib${l}.so")
endforeach()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/${LIBDIR}/*" "${PREFIX}/${INCLUDEDIR}/*")
list(SORT expected)
list(SORT installed)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed under lib and include:\n  ${installed}\nexpected:\n  ${expected}")
endif()

set(host "${PREFIX}/direct_link_host")
execute_process(COMMAND "${C_COMPILER}" -std=c99 -Wall -Wextra -Wpedantic -Werror "${SOURCE}"
                        -I "${PREFIX}/${INCLUDEDIR}" -L "${PREFIX}/${LIBDIR}" -lwbm_toe_contact_p1
                        "-Wl,-rpath,${PREFIX}/${LIBDIR}" -lm -o "${host}"
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "compiling against the installed header failed:\n${log}")
endif()
execute_process(COMMAND "${host}" RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed host failed:\n${log}")
endif()
message(STATUS "${log}")
