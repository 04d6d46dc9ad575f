# The languages of the source-tree layer, added to zemb_source; included
# by the top CMakeLists.txt right after it makes that library.

# The language table is source/languages.tsv, compiled in as its bytes, so
# that a contributor edits data and the product reads no file at run time.
set(ZEMB_LANGUAGES_CC ${CMAKE_CURRENT_BINARY_DIR}/source/languages_tsv.cc)
add_custom_command(
  OUTPUT ${ZEMB_LANGUAGES_CC}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_LIST_DIR}/languages.tsv
          -DOUTPUT=${ZEMB_LANGUAGES_CC}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_languages.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/languages.tsv
          ${CMAKE_CURRENT_LIST_DIR}/embed_languages.cmake
  COMMENT "Embedding the language table"
  VERBATIM)

target_sources(zemb_source PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/language.cc
  ${CMAKE_CURRENT_LIST_DIR}/language_classifier.cc
  ${CMAKE_CURRENT_LIST_DIR}/language_masks.cc
  ${CMAKE_CURRENT_LIST_DIR}/language_masks_avx2.cc
  ${CMAKE_CURRENT_LIST_DIR}/language_scanner.cc
  ${ZEMB_LANGUAGES_CC})
# Only the AVX2 pass is built for AVX2; it is chosen at run time.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/language_masks_avx2.cc
                            PROPERTIES COMPILE_OPTIONS "-mavx2")
