#!/usr/bin/env bash
# One run of bench/quality under scripts/real-model --serve: the labelled
# workbook through the server's model; appends a row to OUT/results.tsv.
# Usage: run_one.sh BUILD OUT STRUCTURED(yes|no) BATCH
set -euo pipefail
build=$1 out=$2 structured=$3 batch=$4
name=${MIRELUND_REAL_MODEL_NAME//\//--}-$([[ $structured == yes ]] && echo structured || echo plain)-$batch
dir=$out/$name
mkdir -p "$dir"
cp "$out/labelled.xlsx" "$dir/encuesta.xlsx"
extra=()
[[ $structured == yes ]] && extra=(--structured)
start=$(date +%s.%N)
(cd "$dir" && "$build/mirelund" --input encuesta.xlsx --api openai --ollama-url "$MIRELUND_REAL_MODEL_URL" \
  --model "$MIRELUND_REAL_MODEL_NAME" --batch-size "$batch" "${extra[@]}" >console.txt 2>&1)
end=$(date +%s.%N)
peak_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$MIRELUND_REAL_MODEL_PID/status")
batches=$(grep -c '^Analyzing batch' "$dir/console.txt" || true)
# A batch's outcome may follow its "Analyzing batch" on the same line.
unreadable=$(grep -cE '⚠ (JSON parsing still failed|Unexpected answer shape|The answer has no)' "$dir/console.txt" || true)
"$build/bench/quality/score_quality" "$dir/encuesta_topic_analysis.xlsx" "$out/labelled.xlsx" >"$dir/score.txt"
IFS=$'\t' read -r no_response agreement kappa topic_f1 <"$dir/score.txt"
comments=$(($(wc -l <"$(dirname "$0")/comments.tsv") - 1))
awk -v m="$MIRELUND_REAL_MODEL_NAME" -v s="$structured" -v b="$batch" -v n="$batches" -v u="$unreadable" \
  -v nr="$no_response" -v a="$agreement" -v k="$kappa" -v f="$topic_f1" -v t0="$start" -v t1="$end" \
  -v c="$comments" -v p="$peak_kib" 'BEGIN {
    w = t1 - t0
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%.0f\t%.1f\t%.0f\n", m, s, b, n, u, nr, a, k, f, w, c / (w / 60), p / 1024
  }' >>"$out/results.tsv"
