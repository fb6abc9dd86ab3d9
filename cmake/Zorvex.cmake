# zvx_add_library(<name> SOURCES ... [LINKS ...])
#   One shared library per subsystem directory.
function(zvx_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;RESOURCES" ${ARGN})
    add_library(${name} SHARED ${ARG_SOURCES} ${ARG_RESOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default)
    # Private to the programs: beside each other, out of the linker's path.
    install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zorvex)
endfunction()

# zvx_add_test(<name> SOURCES ... LINKS ... [NETNS] [LABELS ...] [TIMEOUT s] [WRAPPERS ...])
#   A QtTest program run by CTest. Each test gets its own TMPDIR and
#   PROGRAMDATA through the test runner so that runs never share sockets
#   or stores. WRAPPERS: commands run inside that, each exec'ing the next
#   (for example one that gives the test a certificate store of its own).
function(zvx_add_test name)
    # PARTS: groups of test functions, each a quoted space-separated list,
    # run as tests of their own (name.1, name.2 …); the test "name" runs the
    # rest. Each part has the whole time limit.
    cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "SOURCES;LINKS;LABELS;WRAPPERS;PARTS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test zvx_testsupport ${ARG_LINKS})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(runner ${CMAKE_SOURCE_DIR}/tests/support/run-isolated.sh)
    if(ARG_NETNS)
        # Anything that may send on a network runs in a namespace of its own.
        list(PREPEND runner ${CMAKE_SOURCE_DIR}/tests/support/netns-run.sh)
    endif()
    list(APPEND runner ${ARG_WRAPPERS})
    set(tests ${name})
    if(ARG_PARTS)
        set(functions ${CMAKE_SOURCE_DIR}/tests/support/run-functions.sh)
        string(JOIN " " parted ${ARG_PARTS})
        add_test(NAME ${name} COMMAND ${runner} ${functions} --except "${parted}" $<TARGET_FILE:${name}>)
        set(index 0)
        foreach(part IN LISTS ARG_PARTS)
            math(EXPR index "${index} + 1")
            add_test(NAME ${name}.${index} COMMAND ${runner} ${functions} --only "${part}" $<TARGET_FILE:${name}>)
            list(APPEND tests ${name}.${index})
        endforeach()
    else()
        add_test(NAME ${name} COMMAND ${runner} $<TARGET_FILE:${name}>)
    endif()
    set_tests_properties(${tests} PROPERTIES
        SKIP_RETURN_CODE 77
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZVX_BUILD_DIR=${CMAKE_BINARY_DIR};ZVX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
