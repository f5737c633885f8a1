# shellcheck shell=bash
# Sourced by scripts/test: what ctest's JUnit files say.

# junit_tests FILE KIND: the names of the tests of ctest's JUnit file that
# failed (KIND failed: a failure, or a program that could not run), were
# skipped (KIND skipped: a skip the test itself reported, or a disabled test)
# or passed (KIND passed).
junit_tests() {
  awk -v kind="$2" '
    function unescape(text) {
      gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
      gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
      return text
    }
    /<testcase / {
      match($0, / name="[^"]*"/); name = unescape(substr($0, RSTART + 7, RLENGTH - 8))
      match($0, / status="[^"]*"/); status = substr($0, RSTART + 9, RLENGTH - 10)
      if (status == "fail" && kind == "failed") print name
      if (status == "run" && kind == "passed") print name
      if (status == "disabled" && kind == "skipped") print name
      pending = (status == "notrun") ? name : ""
      next
    }
    pending != "" && /<skipped / {
      skip = ($0 ~ /message="SKIP_/)
      if ((skip && kind == "skipped") || (!skip && kind == "failed")) print pending
      pending = ""
    }' "$1"
}

# gtest_tests FILE KIND: the tests named in the results gtest wrote for a
# program that runs as one CTest test, as Suite.Test, that failed (KIND
# failed) or were skipped (KIND skipped: a skip the test itself reported, or a
# disabled test).
gtest_tests() {
  awk -v kind="$2" '
    function unescape(text) {
      gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
      gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
      return text
    }
    function attribute(key) {
      if (!match($0, " " key "=\"[^\"]*\"")) return ""
      return unescape(substr($0, RSTART + length(key) + 3, RLENGTH - length(key) - 4))
    }
    /^[ \t]*<testcase / {
      current = attribute("classname") "." attribute("name")
      reported = 0
      if (kind == "skipped" && (attribute("result") == "skipped" || attribute("status") == "notrun")) print current
      next
    }
    /^[ \t]*<failure / && kind == "failed" && current != "" && !reported { print current; reported = 1 }
    /^[ \t]*<\/testcase>/ { current = "" }' "$1"
}

# check_skips ALLOWED "WHO FILE"...: lists every skipped test of the JUnit
# files (and of gtest's own results, FILE ending in .gtest.xml) with the reason
# the list of allowed skips gives, and fails when one is not declared there for
# the user its tests ran as (WHO: root or user).
check_skips() {
  local allowed=$1 line pattern when reason entry who file name i undeclared=0 any=0
  local patterns=() whens=() reasons=()
  shift
  while IFS= read -r line; do
    line=${line%%#*}
    read -r pattern when reason <<<"$line"
    [ -n "$pattern" ] || continue
    case $when in
      root | user | any) ;;
      *) echo "$allowed: $pattern: when must be root, user or any, not '$when'" >&2; return 1 ;;
    esac
    [ -n "$reason" ] || { echo "$allowed: $pattern: no reason given" >&2; return 1; }
    patterns+=("$pattern")
    whens+=("$when")
    reasons+=("$reason")
  done <"$allowed"
  echo "Skipped tests:"
  for entry in "$@"; do
    who=${entry%% *}
    file=${entry#* }
    while IFS= read -r name; do
      any=1
      reason=""
      for i in "${!patterns[@]}"; do
        # shellcheck disable=SC2053 # the declared names are patterns
        if [[ $name == ${patterns[$i]} ]] && [[ ${whens[$i]} == any || ${whens[$i]} == "$who" ]]; then
          reason=${reasons[$i]}
          break
        fi
      done
      if [ -n "$reason" ]; then
        echo "  $name (as $who, $file): $reason"
      else
        echo "  $name (as $who, $file): NOT DECLARED in ${allowed##*/}"
        undeclared=1
      fi
    done < <(case $file in *.gtest.xml) gtest_tests "$file" skipped ;; *) junit_tests "$file" skipped ;; esac)
  done
  [ $any -eq 1 ] || echo "  none"
  [ $undeclared -eq 0 ]
}
