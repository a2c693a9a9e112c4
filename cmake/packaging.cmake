# What ships beside the programs, and the Debian package:
#   manual pages      man/*.1, compressed, into share/man/man1
#   message schemas   schemas/*.schema.json into share/brenvik/schemas
#   documents         LICENSE, NOTICE, a Debian copyright file and changelog
#                     into share/doc/brenvik
#   package           CPack DEB: `cpack -G DEB` in a build tree (scripts/package)
# and the tests of all of these. Only what belongs to the programs this build
# has is installed.

set(_programs)
set(_schemas)
if(BRENVIK_APPLY_PATCH)
  list(APPEND _programs brenvik-apply-patch)
  list(APPEND _schemas patch-request patch-response version-record)
endif()
if(BRENVIK_VISUAL_GROUNDING)
  list(APPEND _programs brenvik-browser-visual-grounding)
  list(APPEND _schemas grounding-record)
endif()
if(BRENVIK_PROBES)
  list(APPEND _programs brenvik-window-presence brenvik-screen-recording-permission)
  list(APPEND _schemas permission-answer)
endif()

set(CPACK_PACKAGE_NAME brenvik)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "brenvik maintainers <maintainers@users.noreply.c-seed-66a9ede7.example>")

# Manual pages are installed compressed, as Debian wants them and man reads them.
set(_man_pages)
foreach(_program IN LISTS _programs)
  set(_page "${CMAKE_BINARY_DIR}/man/${_program}.1.gz")
  add_custom_command(OUTPUT "${_page}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
    COMMAND sh -c "gzip -n -9 -c \"$0\" > \"$1\"" "${PROJECT_SOURCE_DIR}/man/${_program}.1" "${_page}"
    DEPENDS "${PROJECT_SOURCE_DIR}/man/${_program}.1"
    VERBATIM)
  list(APPEND _man_pages "${_page}")
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${_man_pages})
install(FILES ${_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

list(TRANSFORM _schemas REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/schemas/\\1.schema.json")
install(FILES ${_schemas} DESTINATION "${CMAKE_INSTALL_DATADIR}/brenvik/schemas")

configure_file(cmake/debian/copyright "${CMAKE_BINARY_DIR}/doc/copyright" @ONLY)
configure_file(cmake/debian/changelog "${CMAKE_BINARY_DIR}/doc/changelog" @ONLY)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/doc/changelog.gz"
  COMMAND sh -c "gzip -n -9 -c \"$0\" > \"$1\"" "${CMAKE_BINARY_DIR}/doc/changelog" "${CMAKE_BINARY_DIR}/doc/changelog.gz"
  DEPENDS "${CMAKE_BINARY_DIR}/doc/changelog"
  VERBATIM)
add_custom_target(package_documents ALL DEPENDS "${CMAKE_BINARY_DIR}/doc/changelog.gz")
install(FILES LICENSE NOTICE "${CMAKE_BINARY_DIR}/doc/copyright" "${CMAKE_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/brenvik")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line tools a desktop assistant starts as child processes")
set(CPACK_PACKAGE_DESCRIPTION [=[
Four small programs, each with a fixed command line, one machine-readable
answer on standard output and a short vocabulary of exit statuses:
brenvik-apply-patch applies a multi-file patch given as a JSON request,
atomically file by file; brenvik-browser-visual-grounding finds text lines,
rectangles and contours in a screenshot; brenvik-window-presence tells
whether a window is on screen and in front; brenvik-screen-recording-permission
asks for screen-capture access.
]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(BRENVIK_VISUAL_GROUNDING)
  # The text recognition model is data, loaded at run time: no library names it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "tesseract-ocr-eng")
endif()
include(CPack)

# The message schema test reads the answers that the programs' own tests got
# (their harnesses keep them when BRENVIK_TEST_OUTPUT_DIR is set), after all
# of those tests ran; the directory is emptied before any of them starts.
set(_outputs "${CMAKE_BINARY_DIR}/message-outputs")
set(BRENVIK_MESSAGE_OUTPUT_PROPERTIES
  ENVIRONMENT "BRENVIK_TEST_OUTPUT_DIR=${_outputs}"
  FIXTURES_SETUP message_outputs
  FIXTURES_REQUIRED message_outputs_directory)

if(BRENVIK_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(_tests "${PROJECT_SOURCE_DIR}/tests")

  set(_program_files ${_programs})
  list(TRANSFORM _program_files REPLACE "(.+)" "$<TARGET_FILE:\\1>")
  add_test(NAME manual_pages
    COMMAND Python3::Interpreter "${_tests}/manual_pages_test.py" --pages "${PROJECT_SOURCE_DIR}/man"
            --samples "${PROJECT_SOURCE_DIR}/samples" ${_program_files})

  add_test(NAME message_outputs_reset
    COMMAND Python3::Interpreter "${_tests}/message_schemas_test.py" reset "${_outputs}")
  set_tests_properties(message_outputs_reset PROPERTIES FIXTURES_SETUP message_outputs_directory)
  set(_check message_schemas_test.py check --schemas "${PROJECT_SOURCE_DIR}/schemas" --outputs "${_outputs}")
  if(BRENVIK_APPLY_PATCH)
    list(APPEND _check --apply-patch "$<TARGET_FILE:brenvik-apply-patch>")
  endif()
  if(BRENVIK_VISUAL_GROUNDING)
    list(APPEND _check --grounding)
  endif()
  if(BRENVIK_PROBES)
    list(APPEND _check --permission "$<TARGET_FILE:brenvik-screen-recording-permission>")
  endif()
  list(TRANSFORM _check PREPEND "${_tests}/" AT 0)
  add_test(NAME message_schemas COMMAND Python3::Interpreter ${_check})
  set_tests_properties(message_schemas PROPERTIES
    FIXTURES_REQUIRED "message_outputs;message_outputs_directory")

  # Packages this very build tree (in CI the sanitizer build), extracts it
  # into a temporary directory and runs what it holds; see tests/package_test.py.
  if(BRENVIK_APPLY_PATCH AND BRENVIK_VISUAL_GROUNDING AND BRENVIK_PROBES)
    add_test(NAME debian_package
      COMMAND Python3::Interpreter "${_tests}/package_test.py"
              --build "${CMAKE_BINARY_DIR}" --source "${PROJECT_SOURCE_DIR}" --cpack "${CMAKE_CPACK_COMMAND}")
    set_tests_properties(debian_package PROPERTIES TIMEOUT 1800)
  endif()
endif()
