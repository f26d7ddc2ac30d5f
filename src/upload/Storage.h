// The acceptance rules of an upload and the storing of its file while the body arrives.
#ifndef SITEDROP_UPLOAD_STORAGE_H
#define SITEDROP_UPLOAD_STORAGE_H

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/Env.h"
#include "upload/FormReader.h"
#include "upload/UploadTypes.h"

namespace sitedrop {

// The extension of a file name: of the dots at positions n-5 to n-2 (n the name's length, counting from
// 1) the one nearest the end, and every byte after it; a name of k bytes or fewer whose first byte is the
// dot is its own extension. "???" when none is found.
std::string ExtensionOf(const std::string& fileName);

// Whether extension is in the comma-separated list, compared whole and without regard to ASCII case.
bool ExtensionAllowed(const std::string& list, const std::string& extension);

// Whether a site's stored files are flushed to the disk before the success page: unless Durable is "no"
// in any letter case.
bool DurableWrites(const TSiteSettings& settings);

// A stored file that has passed every rule and waits for its name, or nothing (Pending() false). Until
// Place has given it its name, destroying it removes the file and, when this upload made the target
// directory, the directory too if it is still empty. Movable, not copyable; belongs to one thread.
class TPendingUpload {
 public:
  TPendingUpload() = default;
  TPendingUpload(TEnv& env, TClientPath dir, bool madeDir, bool replace)
      : env_(&env), dir_(std::move(dir)), madeDir_(madeDir), replace_(replace) {}
  // As above, with the staged file to place.
  TPendingUpload(TEnv& env, TClientPath dir, bool madeDir, bool replace, TStagedFile file)
      : TPendingUpload(env, std::move(dir), madeDir, replace) {
    file_.emplace(std::move(file));
  }
  TPendingUpload(TPendingUpload&& other) noexcept { *this = std::move(other); }
  TPendingUpload& operator=(TPendingUpload&& other) noexcept;
  ~TPendingUpload() { Discard(); }

  bool Pending() const { return file_.has_value(); }

  // Gives the file its name (TStagedFile::Place). When replacing is not allowed and a file stands at the
  // target by then, assigns "Ce fichier existe déjà !" to state.ErrorMessage and stores nothing. Throws
  // EWriteError and EFCreateError as Place does; nothing is stored then. Call once, while Pending().
  void Place(TUploadState& state);

 private:
  friend class TUploadStore;
  void Discard() noexcept;

  TEnv* env_ = nullptr;
  TClientPath dir_;
  bool madeDir_ = false;
  bool replace_ = false;
  std::optional<TStagedFile> file_;
};

// Stores the content as the form reader hands it over, and decides once the body is over.
//
// When the file part's header block has been read, the overwrite rule (a file at the target while
// replacing is not allowed) and the extension rule are applied; when both pass, the target directory is
// made when missing (one level; its entry flushed to the disk unless Durable is "no") and the file is
// staged in it (TEnv::NewStagedFile). A directory value or file name that holds a control byte stages
// nothing and makes nothing: the upload then fails as if the file could not be created. The content is
// written as it comes until it is over the size limit; it is counted to its end whatever happens, and a
// failure of the directory's flush, the creation or a write waits for the decision.
//
// Finish decides, in this order: the form incomplete: "Formulaire mal formé !"; a rule's message (the
// extension rule's when both fail); above MaxSizeKb whole kilobytes: the size message; then the failure
// met is thrown (EFCreateError naming the target path, EWriteError). Otherwise the file is
// handed over to be placed. After any outcome but the hand-over nothing this store made is left.
//
// Belongs to one thread; env, settings and state must outlive it. Not copyable.
class TUploadStore : public TFormReader::TSink {
 public:
  TUploadStore(TEnv& env, const TSiteSettings& settings, TUploadState& state);
  TUploadStore(const TUploadStore&) = delete;
  TUploadStore& operator=(const TUploadStore&) = delete;

  void FileHeader(const std::string& header) override;
  void Content(const uint8_t* data, size_t count) override;

  // The body is over, not cut short; complete tells whether the form was. Assigns a refusal to
  // state.ErrorMessage and returns nothing pending, throws the failure met, or returns the file to place.
  TPendingUpload Finish(bool complete);

 private:
  TEnv& env_;
  const TSiteSettings& settings_;
  TUploadState& state_;
  std::string rule_;  // the rules' refusal, empty when both passed
  TErrorKind ruleKind_ = TErrorKind::None;
  TQuote ruleQuote_;    // the client's text in rule_
  int64_t count_ = 0;   // content bytes so far
  int64_t limitBytes_;  // the first content size above the limit
  std::exception_ptr failure_;
  TPendingUpload upload_;
};

}  // namespace sitedrop

#endif  // SITEDROP_UPLOAD_STORAGE_H
