# The SIRE client: proposals, uploads, period status, register operations,
# reports and RCE adjustments.
list(APPEND SUNAT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_records.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_util.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_upload.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_period.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_register.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_reports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_adjustments.cpp)
list(APPEND SUNAT_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_client_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_upload_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_period_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_register_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sire_reports_test.cpp)
