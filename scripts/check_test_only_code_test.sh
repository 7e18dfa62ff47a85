#!/usr/bin/env bash
# The check for code only tests call, on a small tree and a linker's list of dropped sections as lld
# and GNU ld print it: a function that only a test calls is named with its declarations; one the
# program calls, whose every call was inlined, is not; nor are constructors and the names a pending
# list holds; a pending name the check no longer finds fails it.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check_test_only_code.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

# cv-demo: only_test() is called by a test alone (and named in a comment), inlined() by the program
# (inlined there, after a string holding "//"), size() through an object, the constructor implicitly.
make_tree() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/cv-demo/tests "$tree"/corvalctl
  cat >"$tree"/cv-demo/demo.hpp <<'EOF'
namespace cv::demo {
// only_test() and inlined() are declared here.
int only_test();
std::string usage();
[[nodiscard]] int inlined(int x);
struct Widget {
    Widget();
    int size() const;
};
}  // namespace cv::demo
EOF
  cat >"$tree"/cv-demo/demo.cpp <<'EOF'
namespace cv::demo {
int only_test() { return 1; }
std::string usage() { return "usage"; }
int inlined(int x) { return x + 1; }
Widget::Widget() {}
int Widget::size() const { return std::string("http://x").size() + inlined(2); }
}  // namespace cv::demo
EOF
  cat >"$tree"/corvalctl/main.cpp <<'EOF'
int main() { return cv::demo::Widget().size() + cv::demo::usage().size(); }  // not only_test()
EOF
  cat >"$tree"/cv-demo/tests/demo_test.cpp <<'EOF'
TEST(Demo, OnlyTest) { EXPECT_EQ(cv::demo::only_test(), 1); }
EOF
  : >"$tree/pending.txt"
  {
    echo "removing unused section /build/libcv-demo.a(demo.cpp.o):(.text._ZN2cv4demo9only_testEv)"
    echo "removing unused section /build/libcv-demo.a(demo.cpp.o):(.text._ZN2cv4demo7inlinedEi)"
    echo "removing unused section /build/libcv-demo.a(demo.cpp.o):(.text.unlikely._ZN2cv4demo7inlinedEi.cold)"
    echo "removing unused section /build/libcv-demo.a(demo.cpp.o):(.text._ZN2cv4demo6WidgetC2Ev)"
    echo "removing unused section /build/libcv-demo.a(demo.cpp.o):(.rodata._ZN2cv4demo9only_testEv)"
    echo "removing unused section /build/libstd.a(x.o):(.text._ZNSt6vectorIiSaIiEE9push_backERKi)"
  } >"$tree/unreached.txt"
}

# expect NAME STATUS TEXT...: the check's status, and each TEXT a line of its output.
expect() {
  local name=$1 status=$2 out got=0 text
  shift 2
  out=$(bash "$check" "$tree/unreached.txt" "$tree" "$tree/pending.txt" 2>&1) || got=$?
  local missing=""
  for text in "$@"; do
    grep -qxF -- "$text" <<<"$out" || missing="$missing    wanted the line: $text"$'\n'
  done
  if [ "$got" != "$status" ] || [ -n "$missing" ]; then
    echo "FAILED: $name: status $got (wanted $status)"
    echo "$out" | sed 's/^/    /'
    printf '%s' "$missing"
    failures=$((failures + 1))
  fi
}

make_tree
expect "a function only a test calls" 1 "only_test, declared at" "  cv-demo/demo.cpp:2" "  cv-demo/demo.hpp:3" \
  "  cv::demo::only_test()"
if grep -q 'inlined\|Widget' <<<"$(bash "$check" "$tree/unreached.txt" "$tree" "$tree/pending.txt" 2>&1)"; then
  echo "FAILED: a function the program calls inline, or a constructor, was named"
  failures=$((failures + 1))
fi

make_tree
sed -i 's/(.text._ZN2cv4demo9only_testEv)/ZZZ/' "$tree/unreached.txt"
echo "/usr/bin/ld: removing unused section '.text._ZN2cv4demo9only_testEv' in file 'demo.cpp.o'" >>"$tree/unreached.txt"
expect "GNU ld's way of saying it" 1 "only_test, declared at"

make_tree
printf 'only_test  # left for now\n' >"$tree/pending.txt"
expect "a pending name" 0

make_tree
printf 'only_test  # left for now\nusage\n' >"$tree/pending.txt"
expect "a pending name that the program calls now" 1 \
  "usage is listed as pending in $tree/pending.txt, but program code calls it now or it is gone: take it off the list"

make_tree
printf 'int two() { return cv::demo::only_test() + 1; }\n' >"$tree"/cv-demo/other.cpp
expect "a function the program calls" 0

if ((failures)); then exit 1; fi
echo "the check names the function only a test calls and nothing else it was shown"
