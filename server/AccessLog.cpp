/*
 * Formats one entry per request and appends it to the chosen target. A line is composed in full
 * before the mutex is taken, so the lock covers just the write and the flush. Reopen swaps the
 * file under the same lock, and only a file opened by name is owned and closed.
 */
#include "AccessLog.h"

#include <algorithm>
#include <stdexcept>

#include "HttpText.h"

namespace sitedropserver {

TAccessLog::TAccessLog(const std::string& target) : target_(target) {
  if (target == "off") return;
  if (target == "-") {
    file_ = stdout;
    enabled_ = true;
    return;
  }
  file_ = std::fopen(target.c_str(), "a");
  if (!file_) throw std::runtime_error("cannot open the access log " + target);
  owned_ = true;
  enabled_ = true;
}

TAccessLog::~TAccessLog() {
  if (owned_) std::fclose(file_);
}

std::string TAccessLog::FormatLine(std::string_view remoteAddress, std::time_t when, std::string_view requestLine,
                                   unsigned status, uint64_t bodyBytes, std::string_view note) {
  std::tm parts{};
  // The reentrant call fills a local buffer, as concurrent requests format lines without the lock;
  // UTC matches the fixed +0000.
  gmtime_r(&when, &parts);
  char date[40];
  std::strftime(date, sizeof date, "%d/%b/%Y:%H:%M:%S +0000", &parts);
  std::string line(remoteAddress);
  line += " - - [";
  line += date;
  line += "] \"";
  line += requestLine.empty() ? std::string("-") : LogEscape(requestLine);
  line += "\" ";
  line += std::to_string(status);
  line += ' ';
  line += bodyBytes == 0 ? std::string("-") : std::to_string(bodyBytes);
  if (!note.empty()) {
    line += " \"";
    line += LogEscape(note);
    line += '"';
  }
  return line;
}

void TAccessLog::AppendNote(std::string& note, std::string_view text) {
  if (text.empty() || note.size() >= kNoteLimit) return;
  if (!note.empty()) note += "; ";
  // The separator may already have carried the note past the limit (4095 + 2 = 4097); min then
  // makes the remainder 0 instead of letting it wrap.
  note.append(text.substr(0, kNoteLimit - std::min(note.size(), kNoteLimit)));
}

bool TAccessLog::Reopen() {
  if (!owned_) return true;
  // Opened before the old file is given up, and outside the lock, so writers do not wait for it.
  std::FILE* fresh = std::fopen(target_.c_str(), "a");
  if (!fresh) return false;
  std::lock_guard lock(mutex_);
  std::fclose(file_);
  file_ = fresh;
  return true;
}

void TAccessLog::Write(std::string_view remoteAddress, std::time_t when, std::string_view requestLine, unsigned status,
                       uint64_t bodyBytes, std::string_view note) {
  if (!enabled_) return;
  std::string line = FormatLine(remoteAddress, when, requestLine, status, bodyBytes, note);
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace sitedropserver
