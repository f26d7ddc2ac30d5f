#include "AccessLog.h"

#include <stdexcept>

#include "HttpText.h"

namespace sitedropserver {

TAccessLog::TAccessLog(const std::string& target) {
  if (target == "off") return;
  if (target == "-") {
    file_ = stdout;
    return;
  }
  file_ = std::fopen(target.c_str(), "a");
  if (!file_) throw std::runtime_error("cannot open the access log " + target);
  owned_ = true;
}

TAccessLog::~TAccessLog() {
  if (owned_) std::fclose(file_);
}

std::string TAccessLog::FormatLine(std::string_view remoteAddress, std::time_t when, std::string_view requestLine,
                                   unsigned status, uint64_t bodyBytes) {
  std::tm parts{};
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
  return line;
}

void TAccessLog::Write(std::string_view remoteAddress, std::time_t when, std::string_view requestLine, unsigned status,
                       uint64_t bodyBytes) {
  if (!file_) return;
  std::string line = FormatLine(remoteAddress, when, requestLine, status, bodyBytes);
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace sitedropserver
