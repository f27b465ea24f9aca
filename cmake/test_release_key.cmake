# A release-signing key pair for the tests, made once per build tree at
# configure time. Only the build tree holds it: it is never committed or
# installed, and only test builds carry its public half.
#   QV_TEST_UPDATE_PRIVATE_KEY  path of the private key (PEM)
#   QV_TEST_UPDATE_PUBLIC_KEY   the public key in the PublicKey form (Base64)
set(QV_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-release-key)
set(QV_TEST_UPDATE_PRIVATE_KEY ${QV_TEST_KEY_DIR}/private.pem)
if(NOT EXISTS ${QV_TEST_UPDATE_PRIVATE_KEY} OR NOT EXISTS ${QV_TEST_KEY_DIR}/public.b64)
  find_program(QV_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${QV_TEST_KEY_DIR})
  execute_process(COMMAND ${QV_OPENSSL} genpkey -algorithm ed25519 -out ${QV_TEST_UPDATE_PRIVATE_KEY}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not make the test release key")
  endif()
  # The raw key is the last 32 bytes of its DER form.
  execute_process(
    COMMAND sh -c "'${QV_OPENSSL}' pkey -in '${QV_TEST_UPDATE_PRIVATE_KEY}' -pubout -outform DER | tail -c 32 | '${QV_OPENSSL}' base64 -A > '${QV_TEST_KEY_DIR}/public.b64'"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not read the test release key")
  endif()
endif()
file(READ ${QV_TEST_KEY_DIR}/public.b64 QV_TEST_UPDATE_PUBLIC_KEY)
string(STRIP "${QV_TEST_UPDATE_PUBLIC_KEY}" QV_TEST_UPDATE_PUBLIC_KEY)
