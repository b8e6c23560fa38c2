# Script mode: install BUILD_DIR under WORK_DIR/stage with DESTDIR, then build
# and run the consumer with CMake's package and with pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix /opt/driftscape)
set(root ${WORK_DIR}/stage${prefix})

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
    endif()
    set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

set(ENV{DESTDIR} ${WORK_DIR}/stage)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
unset(ENV{DESTDIR})

foreach(f include/DriftscapeEngine.h ${LIBDIR}/pkgconfig/driftscape-engine.pc
          ${LIBDIR}/cmake/DriftscapeEngine/DriftscapeEngineConfig.cmake)
    if(NOT EXISTS ${root}/${f})
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()

# The host tool and its man page, when the build has them (a cross build
# makes no man page: help2man would have to run the target's binary).
if(EXISTS ${BUILD_DIR}/tools/driftscape)
    set(tool_files bin/driftscape)
    if(EXISTS ${BUILD_DIR}/tools/driftscape.1)
        list(APPEND tool_files share/man/man1/driftscape.1)
    endif()
    foreach(f ${tool_files})
        if(NOT EXISTS ${root}/${f})
            message(FATAL_ERROR "not installed: ${f}")
        endif()
    endforeach()
    run(${EMULATOR} ${root}/bin/driftscape --version)
    if(NOT LAST_OUTPUT MATCHES "libDriftscapeEngine")
        message(FATAL_ERROR "installed driftscape --version printed: ${LAST_OUTPUT}")
    endif()
endif()

set(toolchain)
if(TOOLCHAIN_FILE)
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_PREFIX_PATH=${root} ${toolchain})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${EMULATOR} ${WORK_DIR}/cmake-build/consumer)
if(NOT LAST_OUTPUT MATCHES "info size 48064")
    message(FATAL_ERROR "consumer printed: ${LAST_OUTPUT}")
endif()

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${root}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs driftscape-engine)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} ${cxx_flags} -std=c++17 ${SOURCE_DIR}/consumer/consumer.cpp ${flags} -Wl,-rpath,${root}/${LIBDIR}
    -o ${WORK_DIR}/consumer-pc)
run(${EMULATOR} ${WORK_DIR}/consumer-pc)
if(NOT LAST_OUTPUT MATCHES "info size 48064")
    message(FATAL_ERROR "pkg-config consumer printed: ${LAST_OUTPUT}")
endif()
