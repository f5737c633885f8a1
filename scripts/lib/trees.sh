# shellcheck shell=bash
# Sourced by scripts/test and scripts/fuzz: the two build trees CI keeps.
#
# build-asan/ (clang 16, AddressSanitizer and UndefinedBehaviorSanitizer) is
# where every test runs: the logic tests, the views and windows, the web
# engine, the whole apps and the end-to-end road; its coverage
# instrumentation also serves the fuzz targets. clang compiles the sanitized
# code about twice as fast as gcc does.
# build/ (gcc, optimised) builds what ships and what is timed, the product
# bundle and the benchmarks, and every test, which CI only compiles there (at
# low priority, in what the sanitized phases leave idle): `scripts/test --fast`
# runs them, and gcc warns where clang does not.
# Neither tree precompiles headers: a precompiled header records the path of
# the tree it was made in, so every file compiled with it misses the compiler
# cache in a clone anywhere else, and CI builds a fresh clone. Without them a
# cold build takes about 1.5 times the CPU; a clone of code built before, at
# any path, comes from the cache.
sanitizer_tree="$root/build-asan"
optimised_tree="$root/build"
configure_sanitizer_tree() {
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$sanitizer_tree" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DMOVRA_FUZZ=ON -DMOVRA_BENCHMARKS=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
}
configure_optimised_tree() {
  cmake -S "$root" -B "$optimised_tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
}

# The sanitizers' settings for everything a run starts. A report ends the
# process that makes it, and is also written to a file under DIR, so that a
# report from a child no test waits on (a relay, the receiver app under the
# desktop app) still fails the run: sanitizer_reports lists them afterwards.
#   sanitizer_environment DIR
sanitizer_environment() {
  local reports=$1
  mkdir -p "$reports"
  chmod 1777 "$reports"
  # Beside the reports, inside the tree: tests that run a program in a private
  # root see the tree, not the checkout, and a suppression file ASan cannot
  # read ends the program.
  cp "$root/tests/support/asan-system.supp" "$reports/../asan-system.supp"
  # intercept_tls_get_addr=0: clang 16's runtime takes a heap block of a
  # library's thread storage that happens to start 16 bytes into a page for an
  # old glibc's header, and reads its bounds from the bytes before it; the leak
  # check at exit then scans that garbage range and dies ("Tracer caught signal
  # 11"), now and then, in whichever process loaded such a library. The blocks
  # are ordinary heap blocks reachable from the thread's vector, so the check
  # still sees what they hold.
  # fast_unwind_on_malloc=0: the frame pointers the fast unwinder follows
  # skip the caller of a library function built without them (qstrdup in
  # QtCore, say), so a leak of ours through such a function would be charged
  # to whoever called us, a web engine callback's to the engine, whose own
  # leaks the leak check at exit excuses (tests/support/ExitLeakCheck.cpp).
  # The full unwinder takes libgcc's lock of registered frames and allocates
  # inside it when code made at run time registers its frames, as Mesa's llvmpipe
  # does for a window drawn with OpenGL on a screen: the allocation's unwind then
  # waits for that lock for ever. Mesa draws without making code instead.
  export GALLIUM_DRIVER=softpipe DRAW_USE_LLVM=0
  export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1:intercept_tls_get_addr=0:fast_unwind_on_malloc=0:log_path=$reports/sanitizer:log_exe_name=1:suppressions=$(cd "$reports/.." && pwd)/asan-system.supp"
  # One report path for both: a process's runtime takes only one, whichever
  # sanitizer reports; sanitizer_reports names each file by its sanitizer.
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/sanitizer:log_exe_name=1"
  # The statistics of suppressed leaks (the web engine's, fontconfig's) are no report.
  export LSAN_OPTIONS="print_suppressions=0"
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
}
# sanitizer_of FILE: the sanitizer a report is of (asan, lsan or ubsan).
sanitizer_of() {
  if grep -q 'ERROR: LeakSanitizer' "$1"; then echo lsan
  elif grep -q 'ERROR: AddressSanitizer' "$1"; then echo asan
  elif grep -q 'runtime error:\|UndefinedBehaviorSanitizer' "$1"; then echo ubsan
  else echo sanitizer
  fi
}

# Prints every report under DIR, each renamed for its sanitizer
# (lsan.<program>.<pid>, ...), and fails when there is one.
# "Unable to get registers from thread N." alone is no finding: the leak check
# at exit could not read a thread that had just ended, as when a test or the
# desktop app's forced end kills a process while it checks. The check goes on
# (or dies with the process); anything it found is in the file beside it.
sanitizer_reports() {
  local reports=$1 report clean=0
  local cut_short='^==[^=]*==[0-9]+==Unable to get registers from thread [0-9]+\.$'
  for report in "$reports"/*; do
    [ -s "$report" ] || continue
    if ! grep -qvE "$cut_short" "$report"; then
      echo "---- ${report##*/}: a leak check cut short by the process's end, no finding"
      continue
    fi
    clean=1
    local name=${report##*/} kind
    kind=$(sanitizer_of "$report")
    name=${name/sanitizer./}
    [ "$name" = "${report##*/}" ] || mv -f "$report" "$reports/$kind.$name"
    echo "---- $kind report $kind.$name"
    head -n 60 "$reports/$kind.$name"
  done
  return $clean
}
