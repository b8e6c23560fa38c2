# Finds the OpenCV modules we use from Debian's per-module -dev packages,
# which ship neither a CMake package nor a pkg-config file.
#   find_package(OpenCVModules REQUIRED COMPONENTS core imgproc)
# gives the imported targets OpenCV::core, OpenCV::imgproc, ...
include(FindPackageHandleStandardArgs)

find_path(OpenCVModules_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)

set(_ds_cv_vars OpenCVModules_INCLUDE_DIR)
foreach(module IN LISTS OpenCVModules_FIND_COMPONENTS)
    find_library(OpenCVModules_${module}_LIBRARY NAMES opencv_${module})
    if(OpenCVModules_${module}_LIBRARY AND OpenCVModules_INCLUDE_DIR)
        set(OpenCVModules_${module}_FOUND TRUE)
        if(NOT TARGET OpenCV::${module})
            add_library(OpenCV::${module} UNKNOWN IMPORTED)
            set_target_properties(OpenCV::${module} PROPERTIES
                IMPORTED_LOCATION ${OpenCVModules_${module}_LIBRARY}
                INTERFACE_INCLUDE_DIRECTORIES ${OpenCVModules_INCLUDE_DIR})
        endif()
    endif()
endforeach()

find_package_handle_standard_args(OpenCVModules
    REQUIRED_VARS ${_ds_cv_vars}
    HANDLE_COMPONENTS)
