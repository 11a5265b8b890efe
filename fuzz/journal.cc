// The answer journal: parsing its text, and resuming from a file that holds
// it, which must keep every whole record (also those the run replayed and
// forgot), cut off a torn end, and keep a damaged file aside rather than cut
// off what it could not read.
#include "analysis/model/journal.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "fuzz_support.h"
#include "test_support.h"

namespace {

using mirelund::fuzz::check;
using mirelund::testing::read_file;
constexpr std::string_view kHeader = "mirelund answer journal 1\n";

bool is_digest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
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

  mirelund::fuzz::write_journal_file(path, text);
  const std::string aside = path + ".damaged";
  std::filesystem::remove(aside);
  // A run replays some records, forgets each after its last use, and appends
  // new replies in between; which ones, the input's hash decides. Whatever
  // was forgotten must survive a rebuild of a damaged file.
  std::size_t choice = std::hash<std::string_view>()(text);
  const auto pick = [&choice] {
    const bool yes = choice & 1;
    choice = choice >> 1 | (choice & 1) << (sizeof choice * 8 - 1);
    return yes;
  };
  std::vector<std::string> readable;
  if (contents)
    for (const auto& [d, r] : contents->replies) readable.push_back(d);
  std::sort(readable.begin(), readable.end());
  auto expected = contents ? contents->replies : decltype(contents->replies){};
  {
    std::ostringstream out;
    mirelund::AnswerJournal journal(path, out);
    check(journal.resumed() == (contents && !contents->replies.empty()),
          "resumed a file that is no journal or holds no record");
    if (contents)
      for (const auto& [d, r] : contents->replies)
        check(journal.find(d) && *journal.find(d) == r, "a record lost on resuming");
    std::size_t next = 0;
    for (int n = 0; n < 3; ++n) {
      for (; next < readable.size() && pick(); ++next) journal.forget(readable[next]);
      const std::string digest(64, "abcdef"[n]);
      const std::string reply = "{\"analisis\": [" + std::to_string(n) + "]}\n";
      if (n == 0 || pick()) {
        journal.append(digest, reply);
        expected[digest] = reply;
      }
    }
    for (; next < readable.size(); ++next) journal.forget(readable[next]);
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
  check(reread->replies == expected, "appending lost or changed a record, forgotten or not");
  return 0;
}
