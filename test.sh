#!/usr/bin/env bash
# Runs every test: installs missing packages, checks the formatting, builds the configuration users
# run and runs the CTest suite in it, does the same with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each fuzz target for a bounded time under libFuzzer (clang).
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh --deps-only

# Formatting: every tracked C++ source must match the root .clang-format (fast, before the build).
if ! git ls-files -z -- "*.cpp" "*.h" | xargs -0 clang-format --dry-run --Werror 2> build-format.log; then
  grep -m 20 "error:" build-format.log || true
  echo "Sources are not formatted; run: cmake --build build --target format"
  exit 1
fi
rm -f build-format.log

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen

# ccache (when installed) keys on paths below the checkout, so another clone reuses its objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# A build that fails says how much room the disk had left, the usual cause on a small machine.
build_tree() {
  if ! cmake --build "$@" -j "$jobs"; then
    df -h . | tail -n 1 | awk '{print "== disk: " $4 " free of " $2}'
    exit 1
  fi
}

# The build users run: ./setup.sh and ./run.sh use build/ as configured here, benchmarks included.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_tree build
# A failing run ends with the head of each crash or sanitizer report, where a log cut in the
# middle still shows it.
run_suite() {
  if ! ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600; then
    echo "== first lines of the reports of the failed tests in $1"
    # LastTest.log holds every test's output, one section each; passing tests (some provoke
    # faults on purpose) are left out.
    awk '/^[0-9]+\/[0-9]+ Testing: /{sec=""; name=$3} {sec=sec $0 "\n"}
      /^Test Failed|^Test Passed/{if ($0 ~ /Failed/) printf "== %s\n%s", name, sec}' \
      "$1/Testing/Temporary/LastTest.log" |
      grep -E -A 45 "^== |ERROR: (Address|Leak)Sanitizer|runtime error:|random walk: fatal|Failure$" |
      head -n 200 || true
    exit 1
  fi
}
run_suite build

# The same suite under the sanitizers, with warnings as errors.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKASTELO_SANITIZE=ON -DKASTELO_BENCH=OFF -DKASTELO_WERROR=ON
build_tree build-test
run_suite build-test

if command -v clang++ >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKASTELO_FUZZ=ON -DKASTELO_BENCH=OFF
  mapfile -t fuzzers < <(cut -f1 build-fuzz/fuzzers.txt | sed '/^$/d')
  if [ ${#fuzzers[@]} -gt 0 ]; then
    build_tree build-fuzz --target "${fuzzers[@]}"
    # Each target gets KASTELO_FUZZ_SECONDS in all: the first half with libFuzzer's growing input
    # lengths, the rest with -len_control=0, which tries long inputs at once and so reaches faults
    # that only deep or large inputs show. Both runs share the target's corpus.
    total=${KASTELO_FUZZ_SECONDS:-15}
    first=$((total / 2))
    second=$((total - first))
    while IFS=$'\t' read -r f seeds; do
      [ -n "$f" ] || continue
      exe=$(find build-fuzz -type f -name "$f" -perm -u+x | head -n 1)
      corpus_dir="build-fuzz/corpus/$f"
      mkdir -p "$corpus_dir"
      for run in default len0; do
        if [ "$run" = default ]; then secs=$first; extra=(); else secs=$second; extra=(-len_control=0); fi
        # -max_total_time=0 would mean no limit.
        [ "$secs" -gt 0 ] || continue
        log="build-fuzz/$f.$run.log"
        echo "== $f ($secs s${extra:+, ${extra[*]}})"
        if ! "$exe" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 "${extra[@]}" \
          "$corpus_dir" ${seeds:+"$seeds"} < /dev/null > "$log" 2>&1; then
          tail -n 60 "$log"
          echo "$f failed; its whole output is in $log"
          exit 1
        fi
        tail -n 1 "$log"
      done
    done < build-fuzz/fuzzers.txt
  fi
fi
echo "All tests passed."
