# What the Windows build needs in place of the system packages of a Linux build. Included by the top
# level before its warning flags, so GoogleTest, built here from source, is compiled with its own.

# A self-contained program: nothing but system DLLs at run time.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 10 interfaces, wide-character (UTF-16) system calls, and no min/max macros over std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# Headers of the build machine's packages reach the cross compiler through directories of their own
# that hold only a link to them: /usr/include itself would bring the build machine's C library headers.
set(KELTO_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine's Boost and cpp-httplib headers are")
set(kelto_shims ${CMAKE_BINARY_DIR}/host-include)
function(kelto_host_headers name entry)
  file(MAKE_DIRECTORY ${kelto_shims}/${name})
  if(NOT EXISTS ${kelto_shims}/${name}/${entry})
    file(CREATE_LINK ${KELTO_HOST_INCLUDE}/${entry} ${kelto_shims}/${name}/${entry} SYMBOLIC)
  endif()
endfunction()

kelto_host_headers(boost boost)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${kelto_shims}/boost)

if(KELTO_TESTS)
  # The tests' scripted servers: cpp-httplib as one whole header (the build machine's package holds only
  # the declarations of a Linux library), plain HTTP over Winsock. scripts/windows fetches it.
  set(KELTO_HTTPLIB_DIR "" CACHE PATH "Directory holding cpp-httplib's whole httplib.h")
  if(NOT EXISTS "${KELTO_HTTPLIB_DIR}/httplib.h")
    message(FATAL_ERROR "Tests of the Windows build need KELTO_HTTPLIB_DIR (scripts/windows sets it)")
  endif()
  add_library(kelto_httplib INTERFACE)
  target_include_directories(kelto_httplib SYSTEM INTERFACE ${KELTO_HTTPLIB_DIR})
  target_link_libraries(kelto_httplib INTERFACE ws2_32)

  # GoogleTest from the sources Debian ships, built for the target.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
