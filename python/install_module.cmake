# Installs the module and its stub, run by `cmake --install` (install(CODE)
# in CMakeLists.txt sets the KV6420_* variables). The module directory is
# found here, not when the build is configured, because it depends on the
# prefix of this install: `cmake --install --prefix P` puts the module where
# the interpreter looks under P.
if(KV6420_PYTHON_INSTALL_DIR)
  set(dir "${KV6420_PYTHON_INSTALL_DIR}")
else()
  execute_process(
    COMMAND "${KV6420_PYTHON}" "${KV6420_MODULE_DIR_SCRIPT}" "${CMAKE_INSTALL_PREFIX}"
    OUTPUT_VARIABLE dir
    COMMAND_ERROR_IS_FATAL ANY)
endif()
set(destination "${CMAKE_INSTALL_PREFIX}/${dir}")
file(INSTALL "${KV6420_MODULE}" "${KV6420_STUB}" DESTINATION "${destination}")

# The installed module finds libkv6420.so.1 in this prefix's library
# directory, wherever the prefix lies. Its build-tree search path is replaced
# in place (CMakeLists.txt leaves room for it).
file(RELATIVE_PATH lib_from_module "${destination}" "${CMAKE_INSTALL_PREFIX}/${KV6420_LIBDIR}")
get_filename_component(name "${KV6420_MODULE}" NAME)
set(installed "$ENV{DESTDIR}${destination}/${name}")
file(READ_ELF "${installed}" RUNPATH old_path)
list(JOIN old_path ":" old_path)
file(RPATH_CHANGE FILE "${installed}" OLD_RPATH "${old_path}" NEW_RPATH "$ORIGIN/${lib_from_module}")
if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND "${KV6420_STRIP}" "${installed}" COMMAND_ERROR_IS_FATAL ANY)
endif()
