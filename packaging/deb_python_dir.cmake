# Run by CPack on the staged tree before the Debian package is made: Debian's
# python3 finds modules in /usr/lib/python3/dist-packages, not in the
# version-named directory a /usr/local install uses.
file(GLOB staged_dirs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/python3.*/dist-packages")
foreach(dir ${staged_dirs})
  set(debian_dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/python3/dist-packages")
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
