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
  # Debian's python3 finds modules in /usr/lib/python3/dist-packages, not in
  # the version-named directory a /usr/local install uses.
  file(GLOB staged_dirs "${tree}/usr/lib/python3.*/dist-packages")
  foreach(dir ${staged_dirs})
    set(debian_dir "${tree}/usr/lib/python3/dist-packages")
    file(MAKE_DIRECTORY "${debian_dir}")
    file(GLOB modules "${dir}/*")
    foreach(module ${modules})
      get_filename_component(name "${module}" NAME)
      file(RENAME "${module}" "${debian_dir}/${name}")
    endforeach()
    file(REMOVE_RECURSE "${dir}")
    get_filename_component(version_dir "${dir}" DIRECTORY)
    file(GLOB rest "${version_dir}/*")
    if(NOT rest)
      file(REMOVE_RECURSE "${version_dir}")
    endif()
  endforeach()
endforeach()
