// What the journal tests share: two request digests and the file's header.
#pragma once

#include <string>

namespace mirelund {

inline const std::string kDigestA(64, 'a');
inline const std::string kDigestB(64, 'b');
inline const std::string kJournalHeader = "mirelund answer journal 1\n";

}  // namespace mirelund
