#!/usr/bin/env bash
# Runs under scripts/real-model --serve: the sample workbook through the real
# model, with the answer held to its form (--structured) and without. With
# it, every batch must be answered, every comment answered, every sentiment
# one of the three labels, every score within -10..10, and the report must
# open; without it, what the model did is only recorded.
# Usage: real_model_test.sh MIRELUND SAMPLE.xlsx
set -euo pipefail
exe=$(realpath "$1") sample=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/mirelund-real-model-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs one analysis in its own folder (the answer journal lives beside the
# report, so no run replays another's answers); prints its console. Batches
# of 5: on a busy CPU a held answer for 15 comments can take longer than the
# 180 seconds a reply may stay silent.
run() {
  local dir=$work/$1 && shift
  mkdir -p "$dir" && cp "$sample" "$dir/encuesta.xlsx"
  (cd "$dir" && "$exe" --input encuesta.xlsx --api openai --ollama-url "$MIRELUND_REAL_MODEL_URL" \
    --model "$MIRELUND_REAL_MODEL_NAME" --batch-size 5 "$@") | tee "$dir/console.txt"
}

echo "== With --structured =="
run structured --structured
echo "== Without =="
run plain

# The checks read the console and the CSV with the server's Python, which
# is there whenever this runs.
"$MIRELUND_REAL_MODEL_PYTHON" - "$work" <<'PY'
import csv, re, sys, zipfile
work = sys.argv[1]

def outcome(name):
    console = open(f"{work}/{name}/console.txt", encoding="utf-8").read()
    batches = re.findall(r"^Analyzing batch (\d+)/(\d+)\.\.\. (.*)$", console, re.M)
    found = int(re.search(r"^Found (\d+) comments", console, re.M).group(1))
    with open(f"{work}/{name}/encuesta_topic_analysis.csv", encoding="utf-8-sig", newline="") as f:
        rows = list(csv.DictReader(f))
    asked = [r for r in rows if r["comment"].strip() and r["comment"].strip().lower() not in ("nan", "none")]
    # A batch's outcome may follow its "Analyzing batch" on the same line.
    unreadable = len(re.findall(r"⚠ (JSON parsing still failed|Unexpected answer shape|The answer has no)", console))
    unmatched = len(re.findall(r"⚠ No entry of the answer matches", console))
    failed = len(re.findall(r"Error calling", console))
    return console, batches, found, rows, asked, unreadable, unmatched, failed

console, batches, found, rows, asked, unreadable, unmatched, failed = outcome("structured")
problems = []
total = int(batches[0][1]) if batches else 0
if not batches or len(batches) != total:
    problems.append(f"expected {total} batch lines, got {len(batches)}")
if unreadable or unmatched or failed:
    problems.append(f"{unreadable} batches unreadable, {unmatched} matching no comment, "
                    f"{failed} requests failed")
for b, t, rest in batches:
    if not rest.startswith("✓"):
        problems.append(f"batch {b}/{t}: {rest}")
if len(asked) != found:
    problems.append(f"{found} comments gathered but {len(asked)} rows with a comment in the CSV")
for r in asked:
    if r["sentiment"] not in ("POSITIVO", "NEUTRAL", "NEGATIVO"):
        problems.append(f"row {r['response_id']}: sentiment {r['sentiment']!r}")
    try:
        score = float(r["sentiment_score"])
        if not -10 <= score <= 10:
            raise ValueError
    except ValueError:
        problems.append(f"row {r['response_id']}: score {r['sentiment_score']!r}")
with zipfile.ZipFile(f"{work}/structured/encuesta_topic_analysis.xlsx") as z:
    bad = z.testzip()
    names = z.namelist()
    book = z.read("xl/workbook.xml").decode("utf-8")
if bad:
    problems.append(f"the report's part {bad} is damaged")
for sheet in ("Summary", "Resultados Detallados", "Análisis de Temas"):
    if f'name="{sheet}"' not in book:
        problems.append(f"the report has no sheet {sheet!r}")

_, batches2, found2, _, asked2, unreadable2, unmatched2, failed2 = outcome("plain")
no_answer = sum(1 for r in asked2 if r["sentiment"] == "NO_RESPONSE")
print(f"Without --structured: {len(batches2)} batches, {unreadable2} unreadable, "
      f"{unmatched2} matching no comment, {failed2} failed requests, "
      f"{no_answer} of {found2} comments without an answer")
if problems:
    print("With --structured:\n  " + "\n  ".join(problems))
    sys.exit(1)
print(f"With --structured: {len(batches)} batches answered, {found} comments answered")
PY
