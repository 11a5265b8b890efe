// The report workbook: detail sheet, Summary sheet and topic analysis sheet,
// and the stages that write them.
#pragma once

#include <string>
#include <vector>

#include "analysis/records/records.h"

namespace mirelund {

// Maps a topic text to one of the fixed topic labels, or to its title-case form.
std::string normalize_topic(const std::string& topic);

// Writes the detail workbook, the CSV, then the Summary and topic stages.
void write_report(const std::vector<ResultRecord>& records, const std::string& xlsx_path,
                  const std::string& csv_path);

// Rewrites the workbook with "Summary" first, then the detail sheet; prints
// "✓ Summary sheet created".
void create_visualizations(const std::string& xlsx_path, const std::vector<ResultRecord>& records);

// Rewrites the workbook with all three sheets, "Análisis de Temas" last; prints
// its four lines.
void create_topic_analysis(const std::string& xlsx_path, const std::vector<ResultRecord>& records);

}  // namespace mirelund
