# Which flavour of the platform layer (src/platform) a build gets.
#   host (default): stderr and a log file, properties from a name=value file;
#   Android (DS_PLATFORM_ANDROID): the device log through liblog and the
#   system properties. On Android itself liblog comes with the NDK and the
#   property call with the C library. On Debian (android-liblog-dev) the
#   flavour is built against Debian's liblog, and a stand-in answers the
#   property call, which only a device's C library has.
function(ds_platform_flavour target)
    if(NOT DS_PLATFORM_ANDROID)
        target_sources(${target} PRIVATE DsPropertiesHost.cpp)
        return()
    endif()
    target_sources(${target} PRIVATE DsLogAndroid.cpp DsPropertiesAndroid.cpp)
    target_compile_definitions(${target} PRIVATE DS_PLATFORM_ANDROID=1)
    if(ANDROID)
        find_library(DS_ANDROID_LOG_LIBRARY log REQUIRED)
        target_link_libraries(${target} PUBLIC ${DS_ANDROID_LOG_LIBRARY})
        return()
    endif()
    # Debian installs the headers under include/android and the library in
    # an android/ subdirectory of the multiarch library directory.
    find_path(DS_ANDROID_LOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android REQUIRED)
    find_library(DS_ANDROID_LOG_LIBRARY log PATH_SUFFIXES android REQUIRED)
    target_include_directories(${target} SYSTEM PRIVATE ${DS_ANDROID_LOG_INCLUDE_DIR})
    target_link_libraries(${target} PUBLIC ${DS_ANDROID_LOG_LIBRARY})
    target_sources(${target} PRIVATE DsSystemPropertiesStandIn.cpp)
endfunction()
