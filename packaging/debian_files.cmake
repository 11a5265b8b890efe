# Run by CPack on the staged package: what Debian's policy asks of a
# package's documentation, and of its programs what dh_strip does beyond
# CPack's strip. The changelog and the copyright file belong to
# the package, not to a plain `cmake --install`; manual pages and the
# changelog are compressed with gzip -9n (no name or time stamp inside, so
# the same sources give the same package).
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/share/doc/mirelund")
  message(FATAL_ERROR "No staged documentation under ${root}")
endif()
set(doc "${root}/share/doc/mirelund")
file(COPY_FILE "${CPACK_MIRELUND_PACKAGING_DIR}/copyright" "${doc}/copyright")
# The copy keeps the source file's mode, which depends on the checkout.
file(CHMOD "${doc}/copyright" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The package's version has a Debian revision naming the release it is
# built for: the project's changelog is the upstream one, changelog.gz, and
# changelog.Debian.gz has one entry, for this build.
if(NOT CPACK_MIRELUND_CHANGELOG_DATE)
  message(FATAL_ERROR "packaging/changelog has no entry for version ${CPACK_PACKAGE_VERSION}: "
                      "add one (what changed, and the date) before packaging it")
endif()
file(COPY_FILE "${CPACK_MIRELUND_PACKAGING_DIR}/changelog" "${doc}/changelog")
file(WRITE "${doc}/changelog.Debian"
  "mirelund (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) ${CPACK_MIRELUND_DEBIAN_SUITE}; urgency=medium\n"
  "\n"
  "  * Mirelund ${CPACK_PACKAGE_VERSION} built for ${CPACK_MIRELUND_DEBIAN_RELEASE}; what changed\n"
  "    is in changelog.gz.\n"
  "\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${CPACK_MIRELUND_CHANGELOG_DATE}\n")
file(GLOB pages "${root}/share/man/man1/*.1")
foreach(file "${doc}/changelog" "${doc}/changelog.Debian" ${pages})
  file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# The compiler's name and version in each program's .comment section serve
# no one at run time.
file(GLOB programs "${root}/bin/*")
foreach(program ${programs})
  execute_process(COMMAND objcopy --remove-section=.comment "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Modes: folders 0755, programs 0755, every other file 0644, whatever the
# umask CPack ran under and the modes of the checkout's files (a clone made
# under umask 077 has 0600 files, and folders made under it 0700).
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry "${CPACK_TEMPORARY_DIRECTORY}" ${entries})
  if(IS_SYMLINK "${entry}")
    continue()
  endif()
  string(FIND "${entry}" "${root}/bin/" in_bin)
  if(IS_DIRECTORY "${entry}" OR in_bin EQUAL 0)
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
