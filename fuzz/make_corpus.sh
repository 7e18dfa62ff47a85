#!/usr/bin/env bash
# Regenerates the generated seeds in fuzz/corpus/: spec files of every kind and a few texts of each
# small language (from cv-fuzz-seeds), binary modules from the WebAssembly conformance suite
# through wast2json (the first three modules of each script, up to 4 KiB each) with their compiled
# forms for the compiled-module target, revision archives made with tar and gzip (and, from
# cv-fuzz-seeds, plain tars made header by header), and from the real
# agent configurations the layers the importers make of them (spec seeds) and the inputs of the
# Vector, Logstash and Hiera targets (a case of one file as that file, any other case as its files
# in "=== NAME" parts).
# Generated seeds are written over the files of the same name; nothing else in fuzz/corpus/ is
# touched, so hand-made seeds (and fuzzer finds kept as seeds) stay. A seed no longer generated is
# listed at the end, to be removed by hand.
# Usage: fuzz/make_corpus.sh [SUITE_DIR] (default ../shared/wasm-testsuite); BUILD_DIR (default build),
# CV_REAL_CONFIGS (default ../shared/real-configs). The defaults lie beside the clone's folder; paths
# given are taken from the current folder. Without one of the two folders, the seeds made from it are
# left as they are, saying so, and no seed is listed as no longer generated.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Made absolute before anything changes folder (the modules are made inside a folder of their own).
absolute() {  # PATH DEFAULT_BELOW_ROOT
  local path=${1:-$root/$2}
  (cd "$path" 2>/dev/null && pwd) || echo "$path"
}
suite=$(absolute "${1:-}" ../shared/wasm-testsuite)
real=$(absolute "${CV_REAL_CONFIGS:-}" ../shared/real-configs)
build=$(absolute "${BUILD_DIR:-}" build)
cd "$root"
missing=()
if [ ! -d "$suite" ]; then
  echo "no conformance suite at $suite: the module seeds made from it are left as they are" >&2
  missing+=("$suite")
fi
if [ ! -d "$real" ]; then
  echo "no real configurations at $real: the seeds made from them are left as they are" >&2
  missing+=("$real")
  real=""
fi
cmake --build "$build" --target cv-fuzz-seeds >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
modules=()
for wast in "$suite"/*.wast; do
  [ -e "$wast" ] || continue
  name=$(basename "$wast" .wast)
  mkdir -p "$tmp/wast/$name"
  (cd "$tmp/wast/$name" && wast2json --enable-all "$wast" -o "$name.json" >/dev/null 2>&1) || continue
  picked=0
  while IFS= read -r wasm; do
    [ "$(stat -c %s "$wasm")" -le 4096 ] || continue
    modules+=("$wasm")
    picked=$((picked + 1))
    [ "$picked" -lt 3 ] || break
  done < <(ls "$tmp/wast/$name"/*.wasm 2>/dev/null | sort -V)
done

out=$tmp/corpus
"$build/fuzz/cv-fuzz-seeds" "$out" "$real" "${modules[@]}"

# The real configurations as the path-reading import targets take them: at most 16 files a case.
tree_seed() {  # CASE_DIR OUT_FILE
  local dir=$1 out=$2 files f
  mapfile -t files < <(cd "$dir" && find . -type f | sed 's,^\./,,' | LC_ALL=C sort | head -16)
  if [ ${#files[@]} -eq 1 ]; then
    cp "$dir/${files[0]}" "$out"
    return
  fi
  : >"$out"
  for f in "${files[@]}"; do
    printf '\n=== %s\n' "$f" >>"$out"
    cat "$dir/$f" >>"$out"
  done
}
for pair in vector:import_vector logstash:import_logstash hiera:import_hiera; do
  [ -n "$real" ] || continue
  mkdir -p "$out/${pair#*:}"
  for case in "$real/${pair%%:*}"/*/; do
    tree_seed "$case" "$out/${pair#*:}/real-$(basename "$case")"
  done
done

# Revision archives: valid ones in each tar format, and hostile ones (paths leading out, links,
# names that are not UTF-8, a file where a directory must go). Fixed owners, times and order, and
# gzip without a name or time, so the same bytes come out on every run.
snapshots=$out/unpack_snapshot
mkdir -p "$snapshots"
stage=$tmp/stage
mkdir -p "$stage/tree/layers/web" "$stage/tree/routes" "$stage/other/layers"
printf 'kind = "Layer"\n[metadata]\nname = "web"\n[spec]\npriority = 10\n' >"$stage/tree/layers/web/base.toml"
printf 'kind = "Route"\r\n[metadata]\r\nname = "r"\r\n' >"$stage/tree/routes/r.toml"
printf 'note = "caf\xc3\xa9"\n' >"$stage/tree/layers/caf$(printf '\xc3\xa9').toml"
long=layers/$(printf 'd%.0s' {1..60})/$(printf 'n%.0s' {1..60}).toml
mkdir -p "$stage/tree/$(dirname "$long")"
printf 'a = 1\n' >"$stage/tree/$long"
printf 'later = true\n' >"$stage/other/layers/caf$(printf '\xc3\xa9').toml"
printf 'x = 1\n' >"$stage/other/a.toml"
ln "$stage/other/a.toml" "$stage/other/b.toml"
ln -s /tmp "$stage/other/dir.toml"
ln -s ../../outside.toml "$stage/other/link.toml"
mkdir -p "$stage/bad/dir.toml" "$stage/bad/a.toml"
printf 'y = 2\n' >"$stage/bad/dir.toml/x.toml"
printf 'z = 3\n' >"$stage/bad/a.toml/b.toml"
printf 'w = 4\n' >"$stage/bad/$(printf '\xff\xfe').toml"
mkdir -p "$stage/bad/layers"
printf 'v = 5\n' >"$stage/bad/layers/CON.toml"
printf 'u = 6\n' >"$stage/bad/layers/c:d.toml"
snap() {  # NAME FORMAT DIR [tar options and members...]
  local name=$1 format=$2 dir=$3
  shift 3
  local pax=()
  # A pax header would name the process and carry each file's access and change times.
  [ "$format" != pax ] || pax=(--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime)
  tar --format="$format" "${pax[@]}" --blocking-factor=1 --owner=0 --group=0 --numeric-owner --mtime=@0 \
    --sort=name -P -C "$stage/$dir" -cf "$snapshots/$name.tar" "$@"
  gzip -n -9 -c "$snapshots/$name.tar" >"$snapshots/$name.tar.gz"
}
snap valid-ustar ustar tree layers/web routes
snap valid-pax pax tree layers routes
snap valid-gnu gnu tree layers
snap later-entry-wins pax tree layers/caf$'\xc3\xa9'.toml -C "$stage/other" layers/caf$'\xc3\xa9'.toml
snap dot-dot gnu other --transform='s,^,../,' a.toml
snap absolute gnu other --transform='s,^,/tmp/,' a.toml
snap hard-links gnu other --transform='s,^a\.toml$,../../escape.toml,RS' a.toml b.toml
snap symlink-then-file gnu other dir.toml link.toml -C "$stage/bad" dir.toml/x.toml
snap file-then-dir gnu other a.toml -C "$stage/bad" a.toml/b.toml
snap not-utf8 gnu bad $'\xff\xfe'.toml
snap windows-names pax bad layers
: >"$snapshots/empty.tar"
gzip -n -c "$snapshots/empty.tar" >"$snapshots/empty.tar.gz"
# Plain tars stay only for a few, as the target's other entry (it gzips them itself).
for f in "$snapshots"/*.tar; do
  case $(basename "$f") in valid-pax.tar | dot-dot.tar | symlink-then-file.tar | raw-*.tar) ;; *) rm "$f" ;; esac
done

stale=()
for dir in "$out"/*/; do
  target=$(basename "$dir")
  mkdir -p "fuzz/corpus/$target"
  cp -f "$dir"* "fuzz/corpus/$target/"
  for f in "fuzz/corpus/$target"/*; do
    [ -e "$dir$(basename "$f")" ] || stale+=("$f")
  done
done
echo "seeds written to fuzz/corpus/"
if ((${#missing[@]})); then
  echo "seeds no longer generated are listed by a run with both folders (missing: ${missing[*]})"
elif ((${#stale[@]})); then
  echo "not generated (hand-made, or no longer generated):"
  printf '  %s\n' "${stale[@]}"
fi
