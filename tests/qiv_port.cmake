# Read by CTest after the end-to-end tests were discovered (kelto_e2e_tests_TESTS lists them).
# Suites whose name begins with Assets, Files, Uploads, Downloads or Diagnostics use the file service:
# they take turns on the built-in origin's port. Every other test starts its sandbox without the file
# service, so it never holds that port.
foreach(test IN LISTS kelto_e2e_tests_TESTS)
  if(test MATCHES "^(Assets|Files|Uploads|Downloads|Diagnostics)[A-Za-z0-9_]*\\.")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK kelto-qiv-origin)
  else()
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "KELTO_SANDBOX_QIV=off")
  endif()
endforeach()
