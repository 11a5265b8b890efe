// The answer journal: parsing its text, and resuming from a file that holds
// it, which must keep every whole record, cut off a torn end, and move a
// damaged file aside rather than cut off what it could not read.
#include "analysis/model/journal.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz_support.h"

namespace {

using mirelund::fuzz::check;
constexpr std::string_view kHeader = "mirelund answer journal 1\n";

bool is_digest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = mirelund::fuzz::scratch_path("journal");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto contents = mirelund::parse_journal(text);
  // Empty, or a header cut short: a journal with nothing in it yet.
  const bool header_prefix = text.size() < kHeader.size() && kHeader.starts_with(text);
  if (!contents) {
    check(!text.starts_with(kHeader) && !header_prefix, "a journal with its header refused");
  } else {
    check(contents->valid_bytes <= text.size(), "readable part out of the text");
    check(header_prefix ? contents->valid_bytes == 0 : contents->valid_bytes >= kHeader.size(),
          "readable part does not start after the header");
    for (const auto& [digest, reply] : contents->replies)
      check(is_digest(digest), "a record key that is no digest", digest);
    const auto prefix = mirelund::parse_journal(text.substr(0, contents->valid_bytes));
    check(prefix && prefix->replies == contents->replies &&
              prefix->valid_bytes == contents->valid_bytes,
          "the readable part alone reads differently");
  }

  mirelund::fuzz::write_file(path, data, size);
  const std::string aside = path + ".damaged";
  const std::string digest(64, 'f');
  const std::string reply = "{\"analisis\": []}\n";
  {
    std::ostringstream out;
    mirelund::AnswerJournal journal(path, out);
    check(journal.resumed() == contents.has_value(), "resumed a file that is no journal");
    if (contents)
      for (const auto& [d, r] : contents->replies)
        check(journal.find(d) && *journal.find(d) == r, "a record lost on resuming");
    journal.append(digest, reply);
  }
  const std::string after = read_file(path);
  if (!contents) {
    check(after == text, "a file that is no journal was written to");
    return 0;
  }
  if (contents->damaged) {
    check(read_file(aside) == text, "a damaged journal was not kept aside whole");
    std::filesystem::remove(aside);
  } else {
    check(!std::filesystem::exists(aside), "a sound journal was moved aside");
  }
  const auto reread = mirelund::parse_journal(after);
  check(reread && reread->valid_bytes == after.size() && !reread->damaged,
        "appending left a torn or damaged record");
  auto expected = contents->replies;
  expected[digest] = reply;
  check(reread->replies == expected, "appending lost or changed a record");
  return 0;
}
