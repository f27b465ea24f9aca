# Shared records, the token provider interface, the voucher query client and
# the inspection of what SUNAT returns.
list(APPEND SUNAT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/http_status_error.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/inspect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/voucher_format.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sunat_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sunat_downloads.cpp)
list(APPEND SUNAT_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/http_status_error_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/inspect_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sunat_client_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sunat_downloads_test.cpp)
