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
# A native package (its version has no Debian revision): changelog.gz.
file(COPY_FILE "${CPACK_MIRELUND_PACKAGING_DIR}/changelog" "${doc}/changelog")
file(GLOB pages "${root}/share/man/man1/*.1")
foreach(file "${doc}/changelog" ${pages})
  file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# The compiler's name and version in each program's .comment section serve
# no one at run time.
file(GLOB programs "${root}/bin/*")
foreach(program ${programs})
  execute_process(COMMAND objcopy --remove-section=.comment "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
