#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zimbrel::client {

// `text` safe to print on a terminal or into the journal: C0 controls and DEL become "\xNN",
// C1 controls (U+0080 to U+009F) "\u00NN", and bytes that are not UTF-8 "\xNN"; everything else,
// a backslash included, stays as it is. Names from the server may hold any of these, and printed
// raw they could move the cursor, change the terminal or start a fake log line.
std::string printable(std::string_view text);

// Writes `text` to `stream` as one piece under the stream's lock and flushes it at once, so
// lines of several threads never mix and a pipe (the journal) gets each line when it is made.
// 0, or the error number of a write that failed (EPIPE once the reader has gone; SIGPIPE is
// ignored); most callers have nowhere left to report it.
int write_whole(std::FILE* stream, std::string_view text);

}  // namespace zimbrel::client
