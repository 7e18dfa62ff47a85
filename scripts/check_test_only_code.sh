#!/usr/bin/env bash
# Finds program code that only tests, benchmarks or fuzz targets call.
#
# scripts/check_test_only_code.sh UNREACHED SOURCE_DIR [PENDING]
#   UNREACHED is what the linker printed (--print-gc-sections) while linking the program from every
#   object of its libraries, keeping only what its entry reaches (corvalctl/CMakeLists.txt,
#   cv-program-reach). A function of the project's own (cv::) that it dropped is named, with where
#   it is declared, when no program source under SOURCE_DIR calls it either; status 1 then.
#   The second condition is what keeps false alarms out: a function the program does call may still
#   be dropped when every call was inlined, and its name then stands in a program source beside
#   the declarations. Program sources are those of corvalctl/ and cv-*/ outside their tests/
#   folders (testing/, bench/ and fuzz/ are not program code). Constructors, destructors, operators,
#   lambdas, template instances and functions whose declaration is not found by name are passed over.
#   Names are all a source shows: of two overloads, or two members of one name in different classes,
#   one that only tests call goes unnamed while the program calls the other.
#   PENDING lists names ("name  # why", one a line) known to be left for now: they are not named, and
#   a listed name that the check no longer finds fails it, so that the list only shrinks.
# scripts/check_test_only_code.sh --link OUTPUT COMMAND...
#   runs the link COMMAND (the linker launcher of cv-program-reach) and keeps what it printed in
#   OUTPUT; on failure prints it and fails.
set -euo pipefail

if [ "${1:-}" = --link ]; then
  out=$2
  shift 2
  if ! "$@" >"$out.tmp" 2>&1; then
    cat "$out.tmp" >&2
    rm -f "$out.tmp"
    exit 1
  fi
  mv "$out.tmp" "$out"
  exit 0
fi

unreached=$1
src=$2
pending=${3:-/dev/null}
if [ ! -f "$unreached" ]; then
  echo "$unreached is missing: build the target cv-program-reach first" >&2
  exit 1
fi

# The mangled names of the dropped functions (GNU ld: '.text.NAME', lld: (.text.NAME)), hot, cold
# and start-up sections alike; compiler clones (NAME.part.0, NAME.cold, ...) belong to their origin.
mangled=$(grep -oE "[('](\.text\.[^)']*)[)']" "$unreached" |
  sed -E 's/^.\.text\.((unlikely|hot|startup|exit)\.)?//; s/.$//' | grep -E '^_Z[A-Za-z0-9_]*$' | sort -u || true)

# "SIGNATURE<TAB>NAME" for each dropped function of the project's own that a call could name.
candidates=$(c++filt <<<"$mangled" | awk '
  index($0, "cv::") == 1 {
    full = $0
    head = $0
    gsub(/\(anonymous namespace\)/, "{anonymous}", head)
    if (head ~ /\)::/ || head ~ /\{lambda/) next     # a lambda or a local class within a function
    sub(/\(.*/, "", head)
    sub(/\[abi:[a-z0-9]+\]$/, "", head)
    if (head ~ /[> ]/) next                        # a template instance (or its return type)
    n = split(head, part, "::")
    name = part[n]
    if (name ~ /^(~|operator)/ || name ~ /[{]/ || (n > 1 && name == part[n - 1])) next
    print full "\t" name
  }')

mapfile -t files < <(find "$src/corvalctl" "$src"/cv-* -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) \
  -not -path '*/tests/*' | sort)

# For each candidate name, each mention in a program source (comments aside) is a declaration (a
# type, then the name, then "(") or a use (anything else: a call, an address taken, a name in a
# table). A name with declarations and no use is called by no program code.
report=$(awk -v candidates="$candidates" -v src="$src/" -v pending="$pending" '
  BEGIN {
    while ((getline entry <pending) > 0) {
      sub(/#.*/, "", entry)
      gsub(/[ \t]/, "", entry)
      if (entry != "") waived[entry] = 1
    }
    n = split(candidates, lines, "\n")
    for (i = 1; i <= n; ++i) {
      split(lines[i], f, "\t")
      wanted[f[2]] = 1
      signatures[f[2]] = signatures[f[2]] "\n  " f[1]
    }
    type = "^(template *<[^=]*> *)?(\\[\\[[^]]*\\]\\] *)?[A-Za-z_][A-Za-z0-9_:<>,*&\\[\\] ]*[A-Za-z0-9_>*&\\]] +[*&]*([A-Za-z_][A-Za-z0-9_]*::)*$"
    statement = "^(return|else|case|throw|co_return|co_yield|co_await|delete|new|goto|not|and|or|do) "
  }
  {
    line = $0
    # A comment: from "//" outside a string literal.
    rest = line
    cut = 0
    while ((p = index(rest, "//")) > 0) {
      before = substr(line, 1, cut + p - 1)
      quotes = gsub(/"/, "\"", before)
      if (quotes % 2 == 0) { line = substr(line, 1, cut + p - 1); break }
      cut += p + 1
      rest = substr(rest, p + 2)
    }
    text = line
    offset = 0
    while (match(text, /[A-Za-z_][A-Za-z0-9_]*/)) {
      word = substr(text, RSTART, RLENGTH)
      start = offset + RSTART
      offset += RSTART + RLENGTH - 1
      text = substr(text, RSTART + RLENGTH)
      if (!(word in wanted)) continue
      prefix = substr(line, 1, start - 1)
      sub(/^[ \t]+/, "", prefix)
      after = text
      sub(/^[ \t]+/, "", after)
      count = gsub("(^|[^A-Za-z0-9_])" word "([^A-Za-z0-9_]|$)", "&", line)
      if (count == 1 && substr(after, 1, 1) == "(" && prefix ~ type && prefix !~ statement) {
        file = FILENAME
        if (index(file, src) == 1) file = substr(file, length(src) + 1)
        declared[word] = declared[word] "\n  " file ":" FNR
      } else {
        used[word] = 1
      }
    }
  }
  END {
    for (word in declared) {
      if (word in used) continue
      if (word in waived) { found[word] = 1; continue }
      printf "%s, declared at%s\n  and dropped by the linker as%s\n", word, declared[word], signatures[word]
    }
    for (word in waived) {
      if (!(word in found)) printf "%s is listed as pending in %s, but program code calls it now or it is gone: take it off the list\n", word, pending
    }
  }' "${files[@]}")

if [ -n "$report" ]; then
  echo "Program code that no program code calls, only tests, benchmarks or fuzz targets, if anything"
  echo "(remove it, or have the program use it):"
  echo "$report"
  exit 1
fi
echo "Every function the linker found unreached is called by program code (inlined) or passed over."
