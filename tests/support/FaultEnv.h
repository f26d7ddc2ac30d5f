// An env for tests: the system's implementation, with a failure injected at any chosen call and the
// module path set by the test.
//
//   TFaultEnv env;
//   env.FailCall(TEnvCall::Flush, 1, EIO);  // the next data flush fails with EIO
//   StoreSomething(env);                     // sees "Erreur d'écriture dans le flux"
//
// The failure happens inside the real implementation, at the real call, so what it does next (the message
// it raises, what it removes) is what it would do when the system failed there.
//
// Thread-safe: the plan and the counts are kept under a lock; calls may come from several threads.
#ifndef SITEDROP_TESTS_SUPPORT_FAULTENV_H
#define SITEDROP_TESTS_SUPPORT_FAULTENV_H

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/EnvCallFilter.h"

namespace sitedrop {

class TFaultEnv : public TEnv, private TCallFilter {
 public:
  // modulePath is what ModuleFileName answers; empty means the system's own answer.
  explicit TFaultEnv(std::string modulePath = std::string());
  ~TFaultEnv() override;
  TFaultEnv(const TFaultEnv&) = delete;
  TFaultEnv& operator=(const TFaultEnv&) = delete;

  // Makes the nth call of kind call from now on (1 = the next one) fail with error (an errno value on
  // POSIX, a GetLastError value on Windows; for the calls whose failure the caller does not tell apart any
  // non-zero value does). Several failures may be planned, for one kind or several; each fires once.
  void FailCall(TEnvCall call, int nth, int error);

  // Forgets the failures planned and not yet fired.
  void ClearFailures();

  // How many calls of this kind were made so far (the failed ones included).
  int Calls(TEnvCall call) const;

  void SetModuleFileName(std::string path);

  bool FileExists(const std::string& path) override;
  bool DirectoryExists(const std::string& path) override;
  bool CreateDir(const std::string& path, bool durable) override;
  bool RemoveDir(const std::string& path) override;
  bool TryReadFile(const std::string& path, std::string& bytes, TFileInfo* info = nullptr) override;
  bool FileInfo(const std::string& path, TFileInfo& info) override;
  TStagedFile NewStagedFile(const std::string& dir, const std::string& target, bool durable) override;
  std::string ModuleFileName() override;
  bool FileExists(const TClientPath& path) override;
  bool DirectoryExists(const TClientPath& path) override;
  bool CreateDir(const TClientPath& path, bool durable) override;
  bool RemoveDir(const TClientPath& path) override;
  TStagedFile NewStagedFile(const TClientPath& dir, const TClientPath& target, bool durable) override;
  TStagedFile AdoptStagedFile(const std::string& existing, const TClientPath& dir, const TClientPath& target,
                              bool durable) override;
  bool WaitIdle(std::chrono::milliseconds timeout) override;

 private:
  struct TPlanned {
    TEnvCall Call;
    int AtCount;  // fires when the count of Call reaches this
    int Error;
  };

  int Before(TEnvCall call) override;

  mutable std::mutex lock_;
  std::array<int, kEnvCallCount> counts_{};
  std::vector<TPlanned> planned_;
  std::string modulePath_;
  std::unique_ptr<TEnv> system_;
};

}  // namespace sitedrop

#endif  // SITEDROP_TESTS_SUPPORT_FAULTENV_H
