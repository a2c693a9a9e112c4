# Signing on macOS: after every link, a program is signed with the hardened
# runtime and, where it needs them, the entitlements of a plist file in the
# repository. BRENVIK_CODESIGN_IDENTITY names the signing identity; the default
# "-" signs ad hoc, which runs on the machine that built it.
set(BRENVIK_CODESIGN_IDENTITY "-" CACHE STRING "codesign identity for the programs (\"-\": ad hoc)")
find_program(BRENVIK_CODESIGN codesign REQUIRED)

# brenvik_codesign(<target> [ENTITLEMENTS <absolute path to a plist>])
function(brenvik_codesign target)
  cmake_parse_arguments(PARSE_ARGV 1 _sign "" "ENTITLEMENTS" "")
  set(_entitlements)
  if(_sign_ENTITLEMENTS)
    set(_entitlements --entitlements "${_sign_ENTITLEMENTS}")
    # A changed plist relinks the program, and so signs it again.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_sign_ENTITLEMENTS}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${BRENVIK_CODESIGN}" --force --options runtime ${_entitlements}
            --sign "${BRENVIK_CODESIGN_IDENTITY}" "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
