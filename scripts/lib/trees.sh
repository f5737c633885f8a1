# Sourced by scripts/test and scripts/fuzz: the one sanitizer tree both use.
# clang builds it: its coverage instrumentation serves the fuzz targets, and
# it compiles the sanitized tests about twice as fast as gcc does.
# It builds only what the logic tests and the fuzz targets need (the targets
# movra-tests and movra-fuzzers): the tests whose programs link Qt, the views
# and the web engine, run in build/ alone.
sanitizer_tree="$root/build-asan"
configure_sanitizer_tree() {
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$sanitizer_tree" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DMOVRA_FUZZ=ON -DMOVRA_BENCHMARKS=OFF -DMOVRA_QT_TESTS=OFF >/dev/null
}
