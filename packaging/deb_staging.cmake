# Run by CPack on the staged trees (one a package) before the Debian
# packages are made.
file(GLOB packages LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(tree ${packages})
  get_filename_component(package "${tree}" NAME)
  # The library belongs to libkv6420-1 alone; the SCPI server's install
  # brings a copy for installs of that component by itself.
  if(NOT package STREQUAL "libkv6420-1")
    file(GLOB copies "${tree}/usr/lib/libkv6420.so.*")
    if(copies)
      file(REMOVE ${copies})
    endif()
  endif()
  # pkg-config files of an architecture's library go where that
  # architecture's pkg-config looks (cross builds included).
  if(EXISTS "${tree}/usr/lib/pkgconfig" AND CPACK_KV6420_MULTIARCH)
    file(MAKE_DIRECTORY "${tree}/usr/lib/${CPACK_KV6420_MULTIARCH}")
    file(RENAME "${tree}/usr/lib/pkgconfig" "${tree}/usr/lib/${CPACK_KV6420_MULTIARCH}/pkgconfig")
  endif()
endforeach()
