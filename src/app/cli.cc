/*
 * Runs the program from the command line: it turns the arguments into options, loads one sheet of
 * the workbook and drives the analysis, printing progress as it goes. run_main calls parse_args
 * first; a result without options is text to print and a status to exit with. With options it
 * opens the wizard when --gui is set or no input is given, or else enters main_cli, which reads
 * the key, loads the needed columns, settles the run's settings and hands them to run_pipeline
 * with hooks that print. Failures travel as exceptions up to run_main, which turns them into a
 * message and status 1.
 */
#include "app/cli.h"

#include <fmt/format.h>
#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

#include "analysis/files/files.h"
#include "analysis/model/backend.h"
#include "analysis/model/batches.h"
#include "analysis/platform/platform.h"
#include "analysis/records/records.h"
#include "analysis/text/text.h"
#include "app/interrupt.h"
#include "report/report.h"

namespace mirelund {

namespace {

// Printed before each argument error and at the head of the help. Nothing derives it from
// kLongOptions, so a new option has to be added here, in kHelpBody, in OptionId and in the table
// by hand.
constexpr const char* kUsage =
    "usage: mirelund [-h] [--input INPUT] [--sheet SHEET] [--id-col ID_COL]\n"
    "                [--text-col TEXT_COL] [--group-col GROUP_COL]\n"
    "                [--keep-col KEEP_COL] [--examples]\n"
    "                [--ollama-url OLLAMA_URL] [--model MODEL]\n"
    "                [--batch-size BATCH_SIZE] [--parallel PARALLEL]\n"
    "                [--api {ollama,openai}] [--api-key-file FILE]\n"
    "                [--structured] [--reply-timeout SECONDS] [--fresh]\n"
    "                [--gold-sentiment-col NAME] [--gold-topics-col NAME]\n"
    "                [--gui] [--version]\n";

// Follows kUsage directly, so the leading newline leaves the blank line between the two. The
// ranges and defaults written here are plain text: parse_args checks against kMaxParallel and
// kMaxReplyTimeout, and a change there does not reach this text.
constexpr const char* kHelpBody =
    "\n"
    "Analyze Spanish comments for topics and sentiment\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --input INPUT         Excel file path\n"
    "  --sheet SHEET         Sheet name\n"
    "  --id-col ID_COL\n"
    "  --text-col TEXT_COL\n"
    "  --group-col GROUP_COL\n"
    "                        Compare sentiment and topics by the values of this\n"
    "                        column (a sheet \"Comparación\" in the report)\n"
    "  --keep-col KEEP_COL   Also write this column of the sheet in the detail sheet\n"
    "                        and the CSV, after the results (may be repeated)\n"
    "  --examples            Add a sheet \"Temas y ejemplos\": each topic by sentiment,\n"
    "                        with the patients' own words\n"
    "  --ollama-url OLLAMA_URL\n"
    "  --model MODEL\n"
    "  --batch-size BATCH_SIZE\n"
    "  --parallel PARALLEL   requests to the model server at once, 1 to 64 (default\n"
    "                        1); more than 1 helps only when the server runs with\n"
    "                        OLLAMA_NUM_PARALLEL, or several servers share the\n"
    "                        work behind a load balancer\n"
    "  --api {ollama,openai}\n"
    "                        the server's API: Ollama's own (default) or the\n"
    "                        OpenAI-compatible one of vLLM, llama.cpp's server,\n"
    "                        LM Studio and LiteLLM\n"
    "  --api-key-file FILE   a file whose first line is the server's API key, sent\n"
    "                        as a bearer token (default: MIRELUND_API_KEY, if set)\n"
    "  --structured          hold the model to the answer's form with a JSON\n"
    "                        schema (Ollama 0.5 or later, llama.cpp, vLLM)\n"
    "  --reply-timeout SECONDS\n"
    "                        the longest a batch's whole reply may take\n"
    "                        (default 600)\n"
    "  --fresh               ask the model again for every comment, instead of\n"
    "                        taking the answers kept from earlier runs\n"
    "  --gold-sentiment-col NAME\n"
    "                        a column of sentiments labelled by hand (POSITIVO,\n"
    "                        NEUTRAL, NEGATIVO; empty cells left out) to compare\n"
    "                        the answers with (a sheet \"Evaluación\" in the report)\n"
    "  --gold-topics-col NAME\n"
    "                        a column of topics labelled by hand, \"; \" between\n"
    "                        them, to compare the answers' topics with\n"
    "  --gui                 Launch GUI mode\n"
    "  --version             show program's version number and exit\n";

// Values start at 256, above every character code, so that a long option can't be confused with
// the other results of getopt_long: 'h', ':', '?' and 1.
enum OptionId {
  kInput = 256,
  kSheet,
  kIdCol,
  kTextCol,
  kGroupCol,
  kKeepCol,
  kExamples,
  kOllamaUrl,
  kModel,
  kBatchSize,
  kParallel,
  kApi,
  kApiKeyFile,
  kStructured,
  kReplyTimeout,
  kFresh,
  kGoldSentimentCol,
  kGoldTopicsCol,
  kGui,
  kVersion
};

// With a null flag pointer, getopt_long returns the last field of the row, which parse_args
// switches on. --help returns 'h' and so shares its case with -h. The row of nulls ends the table
// for getopt_long and for the loops in long_name and describe_bad_option, so it must stay last.
const option kLongOptions[] = {
    {"input", required_argument, nullptr, kInput},
    {"sheet", required_argument, nullptr, kSheet},
    {"id-col", required_argument, nullptr, kIdCol},
    {"text-col", required_argument, nullptr, kTextCol},
    {"group-col", required_argument, nullptr, kGroupCol},
    {"keep-col", required_argument, nullptr, kKeepCol},
    {"examples", no_argument, nullptr, kExamples},
    {"ollama-url", required_argument, nullptr, kOllamaUrl},
    {"model", required_argument, nullptr, kModel},
    {"batch-size", required_argument, nullptr, kBatchSize},
    {"parallel", required_argument, nullptr, kParallel},
    {"api", required_argument, nullptr, kApi},
    {"api-key-file", required_argument, nullptr, kApiKeyFile},
    {"structured", no_argument, nullptr, kStructured},
    {"fresh", no_argument, nullptr, kFresh},
    {"reply-timeout", required_argument, nullptr, kReplyTimeout},
    {"gold-sentiment-col", required_argument, nullptr, kGoldSentimentCol},
    {"gold-topics-col", required_argument, nullptr, kGoldTopicsCol},
    {"gui", no_argument, nullptr, kGui},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Leaves the result's options unset, which is how run_main knows to print the output and exit,
// here with status 2 and on stderr. Failures during the run itself end with status 1 instead.
ParseResult option_error(const std::string& message) {
  ParseResult r;
  r.exit_status = 2;
  r.to_stderr = true;
  r.output = std::string(kUsage) + "mirelund: error: " + message + "\n";
  return r;
}

// A whole decimal number: optional white space, an optional sign, digits.
// Returns the digits without sign and leading zeros ("0" for zero) and the
// sign, or nothing when the text is not such a number.
struct WholeNumber {
  // Stays false for zero, so a caller may read it as "below zero".
  bool negative = false;
  // Kept as text because the number may have any length; each caller converts it to its own type
  // and decides what overflow means.
  std::string digits;
};
// "+007" gives "7", "-0" gives "0" without a sign, and "1.5", "5x" or "+ 5" give nothing.
std::optional<WholeNumber> whole_number(const std::string& text) {
  std::string t = trim(text);
  WholeNumber n;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) n.negative = t[i++] == '-';
  // Catches both the empty text and a lone sign, which the digit loop below would let pass.
  if (i == t.size()) return std::nullopt;
  for (std::size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  // Only zeros leave nothing to find, and the number is then written as a single "0" rather than
  // as empty digits.
  std::size_t first = t.find_first_not_of('0', i);
  n.digits = first == std::string::npos ? "0" : t.substr(first);
  if (n.digits == "0") n.negative = false;
  return n;
}

// What a shell user would read as a negative number rather than an option.
bool looks_negative_number(const char* arg) {
  // "-5", "-.5" and "-1." count as numbers; "-", "-." and "-1e3" do not. This lets "--sheet -1"
  // through as a value, so that the user hears that the index is out of range and not that a value
  // is missing.
  std::string s = arg;
  if (s.size() < 2 || s[0] != '-') return false;
  bool digits = false, point = false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9')
      digits = true;
    else if (s[i] == '.' && !point)
      point = true;
    else
      return false;
  }
  return digits;
}

// Gives the full name even when the user typed an abbreviation, which getopt_long accepts: "--inp
// --gui" is reported against --input. An id that is not in the table gives an empty string.
std::string long_name(int id) {
  for (const option* o = kLongOptions; o->name; ++o)
    if (o->val == id) return std::string("--") + o->name;
  return {};
}

// Why getopt refused the argument at `arg`.
std::string describe_bad_option(const std::string& arg, bool missing_value) {
  if (arg.rfind("--", 0) != 0 || arg == "--") return "unrecognized arguments: " + arg;
  // The name between the dashes and any '=': in "--gui=yes" the '=' is at 5, so 3 characters from
  // position 2 give "gui".
  std::string name =
      arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
  // Repeats getopt_long's own matching, since its result does not say whether the name was
  // unknown, ambiguous or wrongly given a value.
  std::vector<std::string> matches;
  for (const option* o = kLongOptions; o->name; ++o) {
    std::string candidate = o->name;
    // An exact name beats the longer ones it begins: "--api" means api alone, although
    // api-key-file starts the same way. Without this it would be reported as ambiguous.
    if (candidate == name) {
      matches = {candidate};
      break;
    }
    if (candidate.rfind(name, 0) == 0) matches.push_back(candidate);
  }
  if (matches.empty()) return "unrecognized arguments: " + arg;
  // For example "--s" gives "ambiguous option: --s could match --sheet, --structured", in the
  // order of the table.
  if (matches.size() > 1) {
    std::string list;
    for (const auto& m : matches) list += (list.empty() ? "--" : ", --") + m;
    return fmt::format("ambiguous option: --{} could match {}", name, list);
  }
  if (missing_value) return fmt::format("argument --{}: expected one argument", matches[0]);
  // One option matches and its value is not missing, so it was given one that it does not take:
  // "--gui=yes" names gui and quotes 'yes'.
  return fmt::format("argument --{}: ignored explicit argument '{}'", matches[0],
                     arg.substr(arg.find('=') + 1));
}

}  // namespace

// Checks the form and range of each value but opens no file and does not require --input; run_main
// handles its absence. The first bad option ends the parsing, and so do --help and --version,
// whatever follows them. An option that holds a single value keeps the last one given.
ParseResult parse_args(int argc, char** argv) {
  Options options;
  RunConfig& run = options.run;
  // Keeps getopt from printing its own messages; the texts come from describe_bad_option and
  // option_error.
  opterr = 0;
  optind = 0;  // full reinitialisation, so parse_args can run more than once
  std::vector<std::string> stray;
  while (true) {
    int index = -1;
    // The leading '-' returns each non-option argument as code 1 in its place instead of moving it
    // to the end, and the ':' after it makes a missing value come back as ':' rather than '?'.
    int c = getopt_long(argc, argv, "-:h", kLongOptions, &index);
    if (c == -1) break;
    std::string current = argv[optind - 1] ? argv[optind - 1] : "";
    switch (c) {
      case 1:  // a non-option argument, kept in order
        // Collected and reported after the loop, so a faulty option or --help further along takes
        // precedence over stray words.
        stray.push_back(optarg);
        continue;
      case 'h': {
        ParseResult r;
        r.output = std::string(kUsage) + kHelpBody;
        return r;
      }
      case kVersion: {
        ParseResult r;
        r.output = std::string("mirelund ") + MIRELUND_VERSION + "\n";
        return r;
      }
      case ':':
        // Some getopt_long implementations (MinGW's) answer ':' also for a
        // value given to an option that takes none ("--gui=yes").
        return option_error(describe_bad_option(current, current.find('=') == std::string::npos));
      case '?':
        return option_error(describe_bad_option(
            current.rfind("--", 0) == 0 ? current : std::string("-") + char(optopt), false));
      default:
        break;
    }
    // The options without a value are dealt with before the check below, because optarg is null
    // for them and that check dereferences it.
    if (c == kGui) {
      options.gui = true;
      continue;
    }
    if (c == kExamples) {
      run.examples = true;
      continue;
    }
    if (c == kStructured) {
      run.server.structured = true;
      continue;
    }
    if (c == kFresh) {
      run.batches.fresh = true;
      continue;
    }
    // A value in the next argument that looks like an option means the
    // option's own value is missing ("--input --gui"); "--opt=-x" is a value.
    if (optarg == argv[optind - 1] && optarg[0] == '-' && optarg[1] != '\0' &&
        !looks_negative_number(optarg))
      return option_error(fmt::format("argument {}: expected one argument", long_name(c)));
    // From here on c is an option that takes a value, so optarg is set.
    std::string value = optarg;
    switch (c) {
      case kInput:
        options.input = value;
        break;
      case kSheet:
        options.sheet = value;
        break;
      case kIdCol:
        run.id_col = value;
        break;
      case kTextCol:
        run.text_col = value;
        break;
      case kGroupCol:
        run.group_col = value;
        break;
      case kGoldSentimentCol:
        run.gold_sentiment_col = value;
        break;
      case kGoldTopicsCol:
        run.gold_topics_col = value;
        break;
      case kKeepCol:
        // The one option that adds up: each --keep-col appends, in the order given.
        run.keep_cols.push_back(value);
        break;
      case kOllamaUrl:
        run.server.url = value;
        break;
      case kModel:
        run.server.model = value;
        break;
      case kApi: {
        const auto api = api_from_name(value);
        if (!api)
          return option_error(fmt::format(
              "argument --api: invalid choice: '{}' (choose from 'ollama', 'openai')", value));
        run.server.api = *api;
        break;
      }
      case kApiKeyFile:
        options.api_key_file = value;
        break;
      case kReplyTimeout: {
        // Every failure gets the same message: no whole number ("600s"), a sign below zero, a
        // value too large for int, which from_chars reports in ec, and one outside 1 to
        // kMaxReplyTimeout. The conversion is skipped when n is empty, since there are no digits
        // to point at.
        auto n = whole_number(value);
        int seconds = 0;
        const auto [end, ec] =
            n ? std::from_chars(n->digits.data(), n->digits.data() + n->digits.size(), seconds)
              : std::from_chars_result{nullptr, std::errc::invalid_argument};
        if (!n || n->negative || ec != std::errc() || seconds < 1 || seconds > kMaxReplyTimeout)
          return option_error(fmt::format(
              "argument --reply-timeout: must be a whole number of seconds from 1 to {}",
              kMaxReplyTimeout));
        run.batches.reply_timeout = std::chrono::seconds(seconds);
        break;
      }
      case kBatchSize: {
        auto n = whole_number(value);
        if (!n)
          return option_error(fmt::format("argument --batch-size: invalid int value: '{}'", value));
        if (n->negative || n->digits == "0")
          return option_error("argument --batch-size: must be at least 1");
        // Any size beyond the number of comments means one batch.
        std::size_t size = std::numeric_limits<std::size_t>::max();
        // The result is ignored on purpose: when the digits do not fit, from_chars leaves size as
        // it was, at the maximum set above, so a number of 30 digits means one batch instead of an
        // error.
        std::from_chars(n->digits.data(), n->digits.data() + n->digits.size(), size);
        run.batches.batch_size = size;
        break;
      }
      case kParallel: {
        auto n = whole_number(value);
        if (!n)
          return option_error(fmt::format("argument --parallel: invalid int value: '{}'", value));
        // Unlike the batch size, a number too large for int is refused here, through ec.
        int requests = 0;
        const auto [end, ec] =
            std::from_chars(n->digits.data(), n->digits.data() + n->digits.size(), requests);
        if (n->negative || ec != std::errc() || requests < 1 || requests > kMaxParallel)
          return option_error(
              fmt::format("argument --parallel: must be from 1 to {}", kMaxParallel));
        run.batches.parallel = requests;
        break;
      }
    }
  }
  if (!stray.empty()) {
    std::string list;
    for (const auto& s : stray) list += (list.empty() ? "" : " ") + s;
    return option_error("unrecognized arguments: " + list);
  }
  ParseResult r;
  // Setting the options is what marks the parsing as successful.
  r.options = options;
  return r;
}

// Works on the text alone, without touching the disk: empty and "." steps are dropped, while ".."
// stays, since resolving it by text could go wrong across a symbolic link. "a//./b/" becomes
// "a/b", and both "" and "./" become ".".
std::string normalize_path(const std::string& path) {
  const std::string_view separators = path_separators();
  auto separator_at = [&](std::size_t i) {
    return i < path.size() && separators.find(path[i]) != std::string_view::npos;
  };
  std::string prefix;
  // Exactly two leading separators are kept as "//", which POSIX lets a system treat specially;
  // three or more count as one, so "///x" becomes "/x".
  if (separator_at(0) && separator_at(1) && !separator_at(2))
    prefix = "//";
  else if (separator_at(0))
    prefix = "/";
  std::string out;
  std::size_t pos = 0;
  // The last step sets pos to one past the size, which ends the loop; going on would make substr
  // throw. A trailing separator gives one more empty step, which is dropped.
  while (pos <= path.size()) {
    std::size_t next = path.find_first_of(separators, pos);
    if (next == std::string::npos) next = path.size();
    std::string step = path.substr(pos, next - pos);
    if (!step.empty() && step != ".") out += (out.empty() ? "" : "/") + step;
    pos = next + 1;
  }
  if (prefix.empty() && out.empty()) return ".";
  return shown_path(prefix + out);
}

// Picks the first sheet when none is asked for. The choice is made from the names alone, so a
// wrong sheet is refused before any cell is parsed. Faults in the request are thrown as StopError,
// while the reading functions throw std::runtime_error for a damaged file.
LoadedSheet load_single_sheet_excel(const std::string& path,
                                    const std::optional<std::string>& sheet,
                                    const std::optional<std::vector<std::string>>& columns) {
  LoadedSheet loaded;
  loaded.all_sheets = list_sheet_names(path);
  const auto& names = loaded.all_sheets;
  if (names.empty()) throw StopError("The workbook is empty or could not be read.");

  std::size_t chosen = 0;
  if (sheet) {
    // A whole number is taken as a 0-based position, not as a name: "1" is the second sheet, and
    // with three sheets 0 to 2 are valid.
    if (auto n = whole_number(*sheet)) {
      std::size_t index = 0;
      auto [ptr, ec] =
          std::from_chars(n->digits.data(), n->digits.data() + n->digits.size(), index);
      // The ec test refuses an index too large for size_t, for which from_chars leaves index at 0;
      // without it such a number would pick the first sheet.
      bool in_range = !n->negative && ec == std::errc() && index < names.size();
      if (!in_range)
        throw StopError(fmt::format("Sheet index {}{} out of range. Available sheets: {}",
                                    n->negative ? "-" : "", n->digits, name_list(names)));
      chosen = index;
    } else {
      // The exact spelling is tried first. Only when it fails is case ignored, and then the first
      // match in workbook order wins.
      auto found = std::find(names.begin(), names.end(), *sheet);
      if (found == names.end()) {
        std::string wanted = to_lower(*sheet);
        found = std::find_if(names.begin(), names.end(),
                             [&](const std::string& name) { return to_lower(name) == wanted; });
      }
      if (found == names.end())
        throw StopError(
            fmt::format("Sheet '{}' not found. Available sheets: {}", *sheet, name_list(names)));
      chosen = static_cast<std::size_t>(found - names.begin());
    }
  }
  // The name as the workbook spells it, not as the user typed it, because the reading functions
  // below match it exactly.
  loaded.name = names[chosen];
  // Without columns the whole sheet is read. With them the cells of other columns read as missing,
  // but the headers are still complete.
  loaded.table =
      columns ? read_sheet_columns(path, loaded.name, *columns) : read_sheet(path, loaded.name);
  return loaded;
}

// A given key file takes the place of the environment variable, which is then not looked at. With
// neither, the key is empty and that is no error, whereas a file whose first line is blank stops
// the run.
std::string read_api_key(const std::optional<std::string>& key_file) {
  if (!key_file) {
    const char* env = std::getenv("MIRELUND_API_KEY");
    return env ? trim(env) : std::string();
  }
  std::FILE* file = open_file(*key_file, "rb");
  if (!file)
    throw StopError(
        fmt::format("Could not read the API key file {}: {}", *key_file, std::strerror(errno)));
  std::string text(64 * 1024, '\0');
  // Cuts the buffer to the bytes actually read, so that a short file does not leave null
  // characters in the key. At most 64 KiB are read, and a file without a newline is taken whole,
  // as one line.
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  const std::string key = trim(text.substr(0, text.find('\n')));
  if (key.empty()) throw StopError("The API key file " + *key_file + " holds no key.");
  return key;
}

// Requires options.input to be set, which run_main makes sure of. The file is opened by the path
// as typed; the normalized form serves for messages and for deriving the report's paths.
void main_cli(const Options& options) {
  const std::string in_path = normalize_path(*options.input);
  std::error_code ec;
  // With an error code the lookup does not throw, and one that fails counts as a file that is not
  // there.
  if (!std::filesystem::exists(filesystem_path(*options.input), ec))
    throw StopError("File not found: " + in_path);

  RunConfig choice = options.run;
  choice.server.api_key = read_api_key(options.api_key_file);
  std::cout << "Loading data from " << in_path << "..." << std::endl;
  // Every column the run may use has to be listed here, because the cells of the others are not
  // stored and would read as missing.
  std::vector<std::string> columns{choice.id_col, choice.text_col};
  for (const auto* extra : {&choice.group_col, &choice.gold_sentiment_col, &choice.gold_topics_col})
    if (*extra) columns.push_back(**extra);
  columns.insert(columns.end(), choice.keep_cols.begin(), choice.keep_cols.end());
  LoadedSheet loaded = load_single_sheet_excel(*options.input, options.sheet, columns);
  SheetTable& table = loaded.table;
  // A sheet with a header row and no data below it counts as empty too.
  if (table.rows.empty() || table.headers.empty())
    throw StopError(fmt::format("Sheet '{}' is empty. Available: {}", loaded.name,
                                name_list(loaded.all_sheets)));

  // The columns were selected by trimmed header name, so the headers are trimmed as well before
  // settings_for_run looks for the same names.
  trim_headers(table);
  // The journal's path is derived from the report's, so the report's paths have to be set first.
  choice.report = report_paths(in_path);
  choice.journal_path = journal_path_for(choice.report);
  RunConfig settings;
  try {
    settings = settings_for_run(table, choice);
  } catch (const MissingColumns& e) {
    // One exception carries all missing names, so the tests below go from the most basic column to
    // the least: id and text, then group, then the hand labels. What is left at the end can only
    // be a kept column.
    const auto lacks = [&](const std::string& name) {
      return std::find(e.missing.begin(), e.missing.end(), name) != e.missing.end();
    };
    if (lacks(choice.id_col) || lacks(choice.text_col))
      throw StopError("Required columns not found. Available: " + name_list(e.available));
    if (choice.group_col && lacks(*choice.group_col))
      throw StopError(fmt::format("Group column {} not found. Available: {}",
                                  quote_name(*choice.group_col), name_list(e.available)));
    for (const auto* gold : {&choice.gold_sentiment_col, &choice.gold_topics_col})
      if (*gold && lacks(**gold))
        throw StopError(fmt::format("Hand label column {} not found. Available: {}",
                                    quote_name(**gold), name_list(e.available)));
    throw StopError(fmt::format("Kept column {} not found. Available: {}",
                                quote_name(e.missing.front()), name_list(e.available)));
  }
  set_interrupt_note(settings.journal_path);

  RunHooks hooks;
  // The hooks capture settings and line_open by reference, so both must outlive run_pipeline; they
  // do as locals of this function.
  hooks.on_comments = [&](std::size_t count) {
    std::cout << "Found " << count << " comments to analyze\n"
              << "Using model: " << settings.server.model << "\n"
              << (settings.server.api == Api::kOpenAi ? "Server URL: " : "Ollama URL: ")
              << settings.server.url << std::endl;
  };
  // A line that says a batch waits starts a line of its own, also while
  // "Analyzing batch ..." waits for its end.
  bool line_open = false;
  // Leaves the line unfinished, hence the explicit flush: without it the text could sit in the
  // buffer until the batch is done.
  hooks.batches.on_batch_start = [&](int batch_num, int total_batches) {
    std::cout << "Analyzing batch " << batch_num << "/" << total_batches << "... " << std::flush;
    line_open = true;
  };
  hooks.batches.on_batch_done = [&](int, int, const BatchOutcome& outcome) {
    print_outcome(outcome, std::cout);
    line_open = false;
  };
  // After "Analyzing batch 2/5... " the first notice begins with a newline; a second one does not,
  // since the first has closed the line.
  hooks.batches.on_notice = [&](const std::string& line) {
    std::cout << (line_open ? "\n" : "") << line << std::endl;
    line_open = false;
  };
  const RunOutcome outcome = run_pipeline(table, settings, hooks, std::cout, interrupt_token());

  const ReportPaths& out = settings.report;
  std::cout << "\n✓ Resultados guardados en:\n"
            << "  - " << out.xlsx << "\n"
            << "  - " << out.csv << std::endl;
  print_unanswered_notice(outcome, settings, std::cout);
  print_kept_answers_notice(outcome, settings, std::cout);
}

// The wizard gets the arguments as the system passed them; parse_args gets the UTF-8 copies.
int run_main(int argc, char** argv, WizardEntry run_wizard) {
  use_utf8_console();
  std::vector<std::string> arguments = utf8_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  // These pointers lead into the strings of arguments, which must stay unchanged while they are in
  // use. getopt_long expects the closing null, as in a real argv.
  for (std::string& a : arguments) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  ParseResult parsed = parse_args(argc, utf8_argv.data());
  if (!parsed.options) {
    (parsed.to_stderr ? std::cerr : std::cout) << parsed.output << std::flush;
    return parsed.exit_status;
  }
  const Options& options = *parsed.options;
  // No --input means the wizard, even when other options were given.
  if (options.gui || !options.input) {
    close_own_console();
    return run_wizard(argc, argv);
  }
  // Set up after the wizard's branch, so it applies to command line runs alone.
  stop_cleanly_on_interrupt();
  try {
    main_cli(options);
    run_completed();
  } catch (const Cancelled&) {
    // Stopped by an interrupt: its watcher ends the process, with the
    // interruption line and status 130.
    if (interrupt_token().stop_requested()) wait_for_the_end_of_the_process();
    std::cout << std::flush;
    std::cerr << "Error: the run was stopped" << std::endl;
    return 1;
  } catch (const StopError& stop) {
    // Flushed first so that progress already printed comes before the error when both streams
    // share a terminal. A StopError is worded for the user and printed as it stands; other
    // exceptions get "Error: " in front.
    std::cout << std::flush;
    std::cerr << stop.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace mirelund
