restiva_library(restiva_algo
  SOURCES
    ${RESTIVA_ROOT}/sdk/src/algo/sleep_analysis_model.cpp
    ${RESTIVA_ROOT}/sdk/src/algo/sleep_analysis.cpp
  DEPS restiva_messages restiva_utils
)
# Ties between float32 stage votes are decided exactly: no fused multiply-add.
target_compile_options(restiva_algo PRIVATE -ffp-contract=off)
