// The static files an I/O thread keeps open between requests, so that a file asked for again costs one
// stat(2) of its path instead of a walk down its names, an open, a status and a close, as a busy static
// site's files stay open in common servers. The stat is made on every request: a file replaced under its
// name (the extension stores by rename or link), changed, removed or moved is never served from an old
// descriptor, and on network file systems, whose status may be an old one they kept, nothing is kept.
#ifndef SITEDROP_SERVER_OPENFILES_H
#define SITEDROP_SERVER_OPENFILES_H

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StaticFiles.h"

namespace sitedropserver {

class TDescriptorBudget;

// Used on one thread. Not copyable.
class TOpenFiles {
 public:
  using TClock = std::chrono::steady_clock;
  // Files kept at most, and how long one unused stays open: a file removed from the site holds its space on
  // the disk while it is open, so none is held long without being asked for.
  static constexpr size_t kCapacity = 16;
  static constexpr auto kIdle = std::chrono::seconds(10);

  // budget (may be null): each file kept takes one of its descriptors (TakeSpare) while it is kept, and
  // none is kept when none can be spared. executor (may be null, for no sweeping: tests sweep by hand): the
  // thread's, on which unused files are closed kIdle after their last use.
  TOpenFiles(TDescriptorBudget* budget, std::optional<boost::asio::any_io_executor> executor);
  ~TOpenFiles();
  TOpenFiles(const TOpenFiles&) = delete;
  TOpenFiles& operator=(const TOpenFiles&) = delete;

  struct TKept {
    std::string Key;       // the decoded request path it was found for
    std::string RealPath;  // where it was found
    TStaticFile File;
    TClock::time_point Used;
  };
  // The file kept for key when statPath (the path that names it now, symbolic links followed) still
  // names that very file (TStaticFile::SameAs); a kept file that the path no longer names is closed. Null
  // when none is kept, or stat fails for any reason: the caller then looks the path up as always. The
  // pointer lasts until the next call.
  const TKept* Find(std::string_view key, const std::string& statPath);
  // Keeps file, found for key at realPath (after every check of the lookup), when it lies on a local file
  // system and a descriptor can be spared; the least recently used goes when kCapacity are kept.
  void Keep(std::string_view key, const std::string& realPath, const TStaticFile& file);
  // Closes the files unused since before now - kIdle; returns whether any are kept still.
  bool Sweep(TClock::time_point now);
  // Closes every file kept, and stops the sweeps.
  void Clear();
  size_t Size() const { return kept_.size(); }

 private:
  void Drop(size_t index);
  void ArmSweep();

  TDescriptorBudget* budget_;
  std::optional<boost::asio::steady_timer> sweeper_;
  bool sweeping_ = false;
  std::vector<TKept> kept_;
};

// The open files of the calling I/O thread, made at its first call with its executor and the server's
// budget.
TOpenFiles& ThreadOpenFiles(const boost::asio::any_io_executor& executor, TDescriptorBudget* budget);
// Closes the files the calling thread keeps and stops its sweeps, so that its I/O loop can end: run on
// each I/O thread once its connections have ended.
void CloseThreadOpenFiles();

}  // namespace sitedropserver

#endif  // SITEDROP_SERVER_OPENFILES_H
