# package.json publishes the pages' libraries under the shell's own version: the version of
# project() in CMakeLists.txt, which the shell reports. A configure with the two apart fails here.
#
# In a configure: include() it and call vz_check_package_version(<package.json> <version>).
# As a script: cmake -DPACKAGE_JSON=<file> -DVERSION=<version> -P CheckPackageVersion.cmake
function(vz_check_package_version package_json version)
  if(NOT EXISTS "${package_json}")
    message(FATAL_ERROR "${package_json} is missing: it must carry the version ${version}")
  endif()
  file(READ "${package_json}" text)
  string(JSON package_version ERROR_VARIABLE json_error GET "${text}" version)
  if(json_error)
    message(FATAL_ERROR "${package_json} has no readable \"version\" (${json_error}); "
                        "it must be ${version}, the version of project() in CMakeLists.txt")
  endif()
  if(NOT package_version STREQUAL version)
    message(FATAL_ERROR "${package_json} has the version ${package_version}, but project() in "
                        "CMakeLists.txt has ${version}: give both the same version")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vz_check_package_version("${PACKAGE_JSON}" "${VERSION}")
endif()
