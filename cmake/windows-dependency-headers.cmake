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

# isa-l and minizip-ng built for mingw-w64 (scripts/build-windows-deps): with them
# vemra-zip.exe is linked; without them its objects are still compiled against the host's
# headers, so its code stays Windows-clean, but nothing is linked.
set(VEMRA_WINDOWS_DEPS_PREFIX "" CACHE PATH
    "Prefix that holds isa-l and minizip-ng built for mingw-w64 (scripts/build-windows-deps)")
set(VEMRA_MINGW_ZLIB ${CMAKE_FIND_ROOT_PATH}/lib/libz.a CACHE FILEPATH
    "The static zlib of mingw-w64 that minizip-ng was built against")

# The archive builder includes minizip-ng's headers by their own names (<mz.h>) and isa-l's
# as <isa-l.h> and <isa-l/...>.
add_library(vemra_windows_zip_headers INTERFACE)
if(VEMRA_WINDOWS_DEPS_PREFIX)
  # The headers that the libraries were built with; the prefix holds nothing else that the
  # cross compiler could take for a system header.
  foreach(path include/isa-l.h include/minizip-ng/mz.h lib/libisal.a lib/libminizip-ng.a)
    vemra_require_host_file("${VEMRA_WINDOWS_DEPS_PREFIX}/${path}"
                            "${path} of the Windows dependencies (scripts/build-windows-deps)")
  endforeach()
  vemra_require_host_file("${VEMRA_MINGW_ZLIB}" "mingw-w64's static zlib")
  target_include_directories(vemra_windows_zip_headers INTERFACE
    ${VEMRA_WINDOWS_DEPS_PREFIX}/include
    ${VEMRA_WINDOWS_DEPS_PREFIX}/include/minizip-ng
  )
  # Static archives named by path: minizip-ng before the zlib that it calls. The import
  # library of zlib's DLL lies beside libz.a and must not be picked.
  add_library(vemra_windows_zip_libraries INTERFACE)
  target_link_libraries(vemra_windows_zip_libraries INTERFACE
    vemra_windows_zip_headers
    ${VEMRA_WINDOWS_DEPS_PREFIX}/lib/libminizip-ng.a
    ${VEMRA_MINGW_ZLIB}
    ${VEMRA_WINDOWS_DEPS_PREFIX}/lib/libisal.a
  )
else()
  message(NOTICE "vemra-zip.exe is not linked: no isa-l and minizip-ng built for Windows "
                 "(VEMRA_WINDOWS_DEPS_PREFIX is empty; scripts/build-windows-deps makes them). "
                 "Its objects are compiled only.")
  vemra_require_host_file("${VEMRA_HOST_INCLUDE_DIR}/isa-l.h" "isa-l.h")
  vemra_require_host_file("${VEMRA_HOST_INCLUDE_DIR}/minizip-ng/mz.h" "minizip-ng's mz.h")
  file(GLOB vemra_minizip_headers "${VEMRA_HOST_INCLUDE_DIR}/minizip-ng/*.h")
  file(COPY ${vemra_minizip_headers} "${VEMRA_HOST_INCLUDE_DIR}/isa-l.h"
       "${VEMRA_HOST_INCLUDE_DIR}/isa-l" DESTINATION ${vemra_staged_headers}/zip)
  target_include_directories(vemra_windows_zip_headers INTERFACE ${vemra_staged_headers}/zip)
endif()
