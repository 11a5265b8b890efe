// What a batch sends to the model and what comes back, as plain values: the
// shapes that gathering, merging and the report share with the model client,
// without its requests, prompt or JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "analysis/entries/codebook.h"
#include "analysis/text/cell_value.h"

namespace mirelund {

// One comment to analyse: the row's identifier cell as read, the comment
// cell's text form, trimmed, and the index of its data row in the sheet.
struct CommentItem {
  CellValue id;
  std::string text;
  std::size_t row = 0;
};

// What merging takes from one element of the answer's "analisis" array,
// read by these rules; members the entry does not name are not kept.
struct AnalysisEntry {
  // "id": a text, a whole number (its digits beyond the 64-bit range), a
  // real number or a boolean; elements with any other "id" are dropped.
  CellValue id;
  // "temas": a text as written; an array's texts and numbers joined by "; "
  // (other elements skipped); anything else "".
  std::string topics;
  // "sentimiento" when it is a text.
  std::string sentiment = default_codebook().neutral;
  // "puntuacion": a finite number of the kind written, or a text holding
  // one (trimmed, with an optional "+"); anything else 0.
  CellValue score = CellValue::whole(0);
  // The data row of the comment that this entry answers, as matched among
  // the comments sent with it (match_answers); none when it answers none.
  std::optional<std::size_t> row = std::nullopt;

  bool operator==(const AnalysisEntry&) const = default;
};

}  // namespace mirelund
