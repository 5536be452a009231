# The dependencies' headers for the Windows build, from the host's Debian packages: they are
# the same for every platform. Each set is copied into a folder of its own in the build tree,
# because the host's include folder must never be searched by the cross compiler: its
# C library headers would stand in for the mingw-w64 ones.
set(VEMRA_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Host folder that holds the headers of miniaudio, isa-l and minizip-ng")

set(vemra_staged_headers ${CMAKE_BINARY_DIR}/dependency-headers)

function(vemra_require_host_file path what)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "Windows build: ${what} not found at ${path} (run scripts/install-deps)")
  endif()
endfunction()

# JNI: the JDK's jni.h, which includes "jni_md.h"; that one is ours (platform/windows), found
# first on the search path. The JDK's own machine folder is Linux's, where JNIEXPORT is a
# visibility attribute: with it nothing is marked for export, and the linker would export
# every symbol of the DLL.
if(NOT DEFINED ENV{JAVA_HOME})
  message(FATAL_ERROR "Windows build: JAVA_HOME is not set (source scripts/env.sh)")
endif()
vemra_require_host_file("$ENV{JAVA_HOME}/include/jni.h" "the JDK's jni.h")
file(COPY "$ENV{JAVA_HOME}/include/jni.h" DESTINATION ${vemra_staged_headers}/jni)
add_library(vemra_windows_jni_headers INTERFACE)
target_include_directories(vemra_windows_jni_headers BEFORE INTERFACE
  ${PROJECT_SOURCE_DIR}/platform/windows
  ${vemra_staged_headers}/jni
)

vemra_require_host_file("${VEMRA_HOST_INCLUDE_DIR}/miniaudio.h" "miniaudio.h")
file(COPY "${VEMRA_HOST_INCLUDE_DIR}/miniaudio.h" DESTINATION ${vemra_staged_headers}/miniaudio)
add_library(vemra_windows_miniaudio_headers INTERFACE)
target_include_directories(vemra_windows_miniaudio_headers INTERFACE
  ${vemra_staged_headers}/miniaudio
)

# The archive builder includes minizip-ng's headers by their own names (<mz.h>) and isa-l's
# as <isa-l.h> and <isa-l/...>.
vemra_require_host_file("${VEMRA_HOST_INCLUDE_DIR}/isa-l.h" "isa-l.h")
vemra_require_host_file("${VEMRA_HOST_INCLUDE_DIR}/minizip-ng/mz.h" "minizip-ng's mz.h")
file(GLOB vemra_minizip_headers "${VEMRA_HOST_INCLUDE_DIR}/minizip-ng/*.h")
file(COPY ${vemra_minizip_headers} "${VEMRA_HOST_INCLUDE_DIR}/isa-l.h"
     "${VEMRA_HOST_INCLUDE_DIR}/isa-l" DESTINATION ${vemra_staged_headers}/zip)
add_library(vemra_windows_zip_headers INTERFACE)
target_include_directories(vemra_windows_zip_headers INTERFACE ${vemra_staged_headers}/zip)
