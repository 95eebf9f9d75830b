#!/usr/bin/env bash
# Builds the benchmark corpus from real PDFs found on this machine: every
# *.pdf and *.pdf.gz under the given roots (default /usr/share/doc) is turned
# into layout-mode text with `pdftotext -layout`. Writes into OUT_DIR:
#   pdf/<n>.pdf   the PDFs (decompressed)
#   txt/<n>.txt   their layout-mode text
#   corpus.txt    all texts, repeated until it holds at least MIN_MB megabytes
# Usage: make_corpus.sh OUT_DIR [MIN_MB] [ROOT...]
set -euo pipefail
out=${1:?usage: make_corpus.sh OUT_DIR [MIN_MB] [ROOT...]}
min_mb=${2:-8}
shift $(( $# >= 2 ? 2 : 1 ))
roots=("$@")
((${#roots[@]})) || roots=(/usr/share/doc)

mkdir -p "$out/pdf" "$out/txt"
n=0
while IFS= read -r -d '' f; do
  n=$((n + 1))
  case "$f" in
    *.gz) gzip -dc -- "$f" >"$out/pdf/$n.pdf" || { rm -f "$out/pdf/$n.pdf"; continue; } ;;
    *) cp -- "$f" "$out/pdf/$n.pdf" ;;
  esac
  pdftotext -layout "$out/pdf/$n.pdf" "$out/txt/$n.txt" 2>/dev/null || rm -f "$out/pdf/$n.pdf" "$out/txt/$n.txt"
done < <(find "${roots[@]}" -type f \( -name '*.pdf' -o -name '*.pdf.gz' \) -print0 2>/dev/null | sort -z)

shopt -s nullglob
texts=("$out"/txt/*.txt)
((${#texts[@]})) || { echo "make_corpus: no PDF found under ${roots[*]}" >&2; exit 1; }
: >"$out/corpus.txt"
while (( $(stat -c %s "$out/corpus.txt") < min_mb * 1024 * 1024 )); do
  cat "${texts[@]}" >>"$out/corpus.txt"
done
echo "make_corpus: ${#texts[@]} PDFs, $(du -ch "${texts[@]}" | tail -1 | cut -f1) of text, corpus $(du -h "$out/corpus.txt" | cut -f1)"
