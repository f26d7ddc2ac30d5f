#include "upload/Resumable.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/Convert.h"
#include "platform/Digest.h"
#include "platform/Exceptions.h"
#include "platform/ResumeFiles.h"
#include "platform/Text.h"
#include "upload/Diagnostics.h"
#include "upload/Messages.h"
#include "upload/ReplaceAll.h"
#include "upload/ResultPages.h"
#include "upload/ResumeStore.h"
#include "upload/Storage.h"
#include "upload/UploadNames.h"
#include "web/BodyReader.h"

namespace sitedrop {
namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kExtensions = "creation,creation-with-upload,termination,expiration,checksum";
constexpr const char* kOffsetType = "application/offset+octet-stream";
constexpr const char* kUrlHeader = "X-Sitedrop-Url";
constexpr int64_t kSweepInterval = 60;

std::string Trimmed(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The media type of a Content-Type value, without its parameters, in lower case.
std::string MediaType(const std::string& value) { return LowerCaseAscii(Trimmed(value.substr(0, value.find(';')))); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes percent-encoding: "%" and two hex digits as their byte, every other byte as it is. False for a
// "%" that two hex digits do not follow.
bool PercentDecode(const std::string& text, std::string& bytes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = high < 0 ? -1 : HexValue(text[i + 2]);
    if (low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  bytes = std::move(out);
  return true;
}

// The names that Upload-Metadata carries, decoded: the client's file name and directory, the form's two
// fields.
struct TMetadata {
  std::string FileName;
  std::string Dir;
};

// Upload-Metadata: comma-separated pairs "key base64value" (the value may be absent). False when a pair is
// malformed or a value is no base64.
bool ParseMetadata(const std::string& header, TMetadata& metadata) {
  size_t at = 0;
  while (at <= header.size()) {
    size_t end = header.find(',', at);
    if (end == std::string::npos) end = header.size();
    const std::string pair = Trimmed(header.substr(at, end - at));
    at = end + 1;
    if (pair.empty()) {
      if (end == header.size()) break;
      return false;
    }
    const size_t space = pair.find(' ');
    const std::string key = pair.substr(0, space);
    std::string value;
    if (space != std::string::npos && !DecodeBase64(Trimmed(pair.substr(space + 1)), value)) return false;
    if (key == "filename") {
      metadata.FileName = value;
    } else if (key == "dir") {
      metadata.Dir = value;
    }
  }
  return true;
}

// The names of the upload into state, as the form reader sets them.
void NamesOf(const TMetadata& metadata, TUploadState& state) {
  state.TargetDir = NormaliseTargetDir(metadata.Dir);
  const size_t cut = metadata.FileName.find_last_of("\\/:");
  std::string name = cut == std::string::npos ? metadata.FileName : metadata.FileName.substr(cut + 1);
  if (name == "." || name == "..") name.clear();
  state.FileName = name;
}

bool ReplaceAllowed(const TSiteSettings& settings) { return LowerCaseAscii(settings.AllowReplace) == "yes"; }

// The largest upload Maxsize admits: a file of n bytes counts as n / 1024 whole kilobytes.
int64_t MaxBytes(const TSiteSettings& settings) { return (static_cast<int64_t>(settings.MaxSizeKb) + 1) * 1024 - 1; }

// The form's rules for an upload of length bytes, decided as the form's store decides them once the body is
// in: the extension rule over the overwrite rule, both over the size, and the size over a name the file
// system cannot take (a control byte, a directory whose parent is missing). Assigns the refusal to
// state.ErrorMessage and returns its status; 0 when the upload may be made.
int CreationRefusal(TEnv& env, const TSiteSettings& settings, TUploadState& state, int64_t length) {
  const TClientPath dir = TargetDirPath(settings, state);
  const TClientPath target = TargetFilePath(settings, state);
  const bool hostile = HasControlByte(state.TargetDir) || HasControlByte(state.FileName);
  std::string rule;
  TQuote quote;
  if (!ReplaceAllowed(settings) && !hostile && env.FileExists(target)) rule = messages::kFileExists;
  if (settings.Extensions != "*") {
    const std::string extension = ExtensionOf(state.FileName);
    if (!ExtensionAllowed(settings.Extensions, extension)) rule = messages::TypeNotAllowed(extension, &quote);
  }
  if (!rule.empty()) {
    state.ErrorMessage = rule;
    state.ErrorQuote = quote;
    return 403;
  }
  if (length / 1024 > settings.MaxSizeKb) {
    state.ErrorMessage = messages::SizeTooLarge(length / 1024, settings.Maxsize);
    return 413;
  }
  bool creatable = !hostile;
  if (creatable && !env.DirectoryExists(dir)) {
    // The directory is made one level deep: its parent must be there.
    std::string tail = dir.Tail;
    if (!tail.empty() && tail.back() == '\\') tail.pop_back();
    const size_t cut = tail.find_last_of("\\/");
    creatable = env.DirectoryExists(TClientPath{dir.Root, cut == std::string::npos ? "" : tail.substr(0, cut + 1)});
  }
  if (!creatable) {
    state.ErrorMessage = CannotCreateTarget(target, &state.ErrorQuote);
    return 403;
  }
  return 0;
}

// The header value, or empty.
std::string Header(const TWebRequest& request, const char* variable) { return request.ServerVariable(variable); }

// The body's announced length: -1 when none is announced or it is no number.
int64_t BodyLength(const TWebRequest& request) {
  int64_t length = 0;
  return ParseResumeCount(Trimmed(request.ServerVariable("CONTENT_LENGTH")), length) ? length : -1;
}

// What Upload-Checksum asks for.
struct TChecksum {
  std::unique_ptr<TDigest> Digest;
  std::string Expected;
};

// Whether the folder at dir is to be swept now: at most once a minute per folder and process, so that a
// creation seldom pays for a listing. Thread-safe.
bool SweepDue(const std::string& dir, int64_t now) {
  static std::mutex lock;
  static std::map<std::string, int64_t> last;  // one entry per site's ResumeDir: a bounded number
  std::lock_guard<std::mutex> guard(lock);
  int64_t& at = last[dir];
  if (at != 0 && now >= at && now - at < kSweepInterval) return false;
  at = now;
  return true;
}

// One request's exchange.
class TResumableExchange {
 public:
  TResumableExchange(TEnv& env, TSiteFiles& files, const TSiteSettings& settings, TUploadState& state,
                     TWebRequest& request, TWebResponse& response)
      : env_(env),
        files_(files),
        settings_(settings),
        state_(state),
        request_(request),
        response_(response),
        store_(settings.ResumeDir, DurableWrites(settings)) {}

  void Serve();

 private:
  void Options();
  void Create();
  void Head();
  void Patch();
  void Terminate();
  // The success page for the stored file that X-Sitedrop-Url names (a GET), or 404 when it names none.
  void SuccessPage();
  // Whether url is the URL of a file that an upload to the site could have stored and that is there now:
  // the names it decodes to pass the form's rules for names (no "..", no control byte, an allowed
  // extension) and TargetUrl composes url from them byte for byte. Sets state's names to them.
  bool NamesStoredFile(const std::string& url);

  // Reads the body (at most length bytes; -1: the held bytes alone) into the upload at offset, checked
  // against checksum when one is given. Answers a refusal and returns false, or returns true with offset
  // moved past what counts now.
  bool Receive(TResumeUpload& upload, int64_t& offset, int64_t length, TChecksum* checksum);
  // Hands the body's bytes (the held ones, then client reads of at most kClientReadBuffer) to
  // sink(data, count) until length bytes came. False when the body ended before.
  template <class TSink>
  bool ReadBody(int64_t length, TSink sink);
  // A creation whose body is the whole file: stored and placed as a form upload is, in the target
  // directory, without ResumeDir (the client learns no URL before the answer, so nothing could be
  // resumed). Answers a refusal and returns false, or returns true with the file placed.
  bool CreateWhole(int64_t length, TChecksum* checksum);
  // Reads Upload-Checksum; answers 400 and returns false when it is malformed or names another algorithm.
  bool ReadChecksum(TChecksum& checksum);
  // The upload is whole: places its file. Returns false when the answer is the refusal's.
  bool Complete(TResumeUpload& upload);
  // Gives pending's file its name and answers with its URL, or answers 403 with the error page when a file
  // stood at the target by then. Returns whether the file was placed.
  bool PlaceAnswered(TPendingUpload& pending);

  void Status(int code, const char* reason) { response_.SetStatus(code, reason); }
  // An answer with the site's error page for state's message.
  void ErrorPage(int code, const char* reason);
  void Expires(const TResumeRecord& record) { response_.AddHeader("Upload-Expires", HttpDate(record.Expires)); }
  // The upload named by the request's path: its last element.
  std::string RequestedId() const;
  // Opens the requested upload; answers 404, 410 or 423 and returns null when it cannot be had.
  std::unique_ptr<TResumeUpload> OpenRequested(bool lock);
  int64_t LifetimeSeconds() const;

  TEnv& env_;
  TSiteFiles& files_;
  const TSiteSettings& settings_;
  TUploadState& state_;
  TWebRequest& request_;
  TWebResponse& response_;
  TResumeStore store_;
};

int64_t TResumableExchange::LifetimeSeconds() const {
  const int32_t hours = StrToInt(settings_.ResumeHours);
  return static_cast<int64_t>(std::max(hours, 1)) * 3600;
}

// The page itself is made once the exchange is over (ServeResumable), from state's message.
void TResumableExchange::ErrorPage(int code, const char* reason) { Status(code, reason); }

std::string TResumableExchange::RequestedId() const {
  std::string path = request_.PathInfo();
  if (path.empty()) path = request_.ServerVariable("URL");
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unique_ptr<TResumeUpload> TResumableExchange::OpenRequested(bool lock) {
  std::unique_ptr<TResumeUpload> upload;
  switch (store_.Open(RequestedId(), lock, upload)) {
    case TResumeStore::TOpenResult::Missing: Status(404, "Not Found"); return nullptr;
    case TResumeStore::TOpenResult::Busy: Status(423, "Locked"); return nullptr;
    case TResumeStore::TOpenResult::Opened: break;
  }
  if (UnixTime() > upload->Record().Expires) {
    if (lock) upload->Remove();
    Status(410, "Gone");
    return nullptr;
  }
  return upload;
}

void TResumableExchange::Serve() {
  std::string method = request_.Method();
  const std::string override = Trimmed(Header(request_, "HTTP_X_HTTP_METHOD_OVERRIDE"));
  if (method == "POST" && !override.empty()) method = override;

  if (method == "OPTIONS") {
    Options();
    return;
  }
  response_.AddHeader("Tus-Resumable", kVersion);
  if (method == "HEAD") response_.AddHeader("Cache-Control", "no-store");
  if (Trimmed(Header(request_, "HTTP_TUS_RESUMABLE")) != kVersion) {
    Status(412, "Precondition Failed");
    response_.AddHeader("Tus-Version", kVersion);
    return;
  }
  if (method == "POST") {
    Create();
  } else if (method == "HEAD") {
    Head();
  } else if (method == "PATCH") {
    Patch();
  } else if (method == "DELETE") {
    Terminate();
  } else if (method == "GET" && !Header(request_, "HTTP_X_SITEDROP_URL").empty()) {
    SuccessPage();
  } else {
    Status(405, "Method Not Allowed");
    response_.AddHeader("Allow", "OPTIONS, HEAD, POST, PATCH, DELETE");
  }
}

void TResumableExchange::Options() {
  Status(204, "No Content");
  response_.AddHeader("Tus-Version", kVersion);
  response_.AddHeader("Tus-Extension", kExtensions);
  if (MaxBytes(settings_) >= 0) response_.AddHeader("Tus-Max-Size", std::to_string(MaxBytes(settings_)));
  response_.AddHeader("Tus-Checksum-Algorithm", kDigestAlgorithms);
}

bool TResumableExchange::ReadChecksum(TChecksum& checksum) {
  const std::string value = Trimmed(Header(request_, "HTTP_UPLOAD_CHECKSUM"));
  if (value.empty()) return true;
  const size_t space = value.find(' ');
  const std::string algorithm = value.substr(0, space);
  if (space == std::string::npos || !DecodeBase64(Trimmed(value.substr(space + 1)), checksum.Expected) ||
      !(checksum.Digest = TDigest::Make(algorithm))) {
    Status(400, "Bad Request");
    return false;
  }
  return true;
}

template <class TSink>
bool TResumableExchange::ReadBody(int64_t length, TSink sink) {
  const std::span<const uint8_t> held = request_.HeldBody();
  const size_t fromHeld = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(held.size())));
  if (fromHeld > 0) sink(held.data(), fromHeld);
  int64_t received = static_cast<int64_t>(fromHeld);
  std::unique_ptr<uint8_t[]> buffer;
  while (received < length) {
    const int32_t ask = static_cast<int32_t>(std::min<int64_t>(length - received, kClientReadBuffer));
    if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(ask));
    const int32_t n = request_.ReadClient(buffer.get(), ask);
    if (n <= 0 || n > ask) return false;
    sink(buffer.get(), static_cast<size_t>(n));
    received += n;
  }
  return true;
}

bool TResumableExchange::CreateWhole(int64_t length, TChecksum* checksum) {
  const TClientPath dir = TargetDirPath(settings_, state_);
  const TClientPath target = TargetFilePath(settings_, state_);
  const bool durable = DurableWrites(settings_);
  bool made = !env_.DirectoryExists(dir) && env_.CreateDir(dir, durable);
  try {
    TStagedFile staged = env_.NewStagedFile(dir, target, durable);
    const bool whole = ReadBody(length, [&](const uint8_t* data, size_t count) {
      staged.Write(data, count);
      if (checksum) checksum->Digest->Update(data, count);
    });
    const bool refused = !whole || (checksum && checksum->Digest->Final() != checksum->Expected);
    if (!refused) {
      // As for the form, the page is made before the file gets its name.
      ComposeSuccessPage(settings_, state_, files_);
      TPendingUpload pending(env_, dir, made, ReplaceAllowed(settings_), std::move(staged));
      made = false;  // the pending upload removes it now, when it must
      return PlaceAnswered(pending);
    }
    if (whole) {
      Status(460, "Checksum Mismatch");
    } else {
      Status(400, "Bad Request");
    }
  } catch (...) {
    if (made) env_.RemoveDir(dir);
    throw;
  }
  if (made) env_.RemoveDir(dir);  // the staged file is gone by now
  return false;
}

bool TResumableExchange::Receive(TResumeUpload& upload, int64_t& offset, int64_t length, TChecksum* checksum) {
  const int64_t start = offset;
  const int64_t room = upload.Record().Length - start;
  const std::span<const uint8_t> held = request_.HeldBody();
  if (length < 0) length = static_cast<int64_t>(held.size());
  if (length > room) {
    Status(413, "Content Too Large");
    return false;
  }
  if (checksum) upload.BeginChunk(start);
  int64_t received = 0;
  bool interrupted = false;
  try {
    interrupted = !ReadBody(length, [&](const uint8_t* data, size_t count) {
      upload.Append(data, count);
      if (checksum) checksum->Digest->Update(data, count);
      received += static_cast<int64_t>(count);
    });
    if (checksum && (interrupted || checksum->Digest->Final() != checksum->Expected)) {
      upload.CutBack(start);
      if (interrupted) {
        Status(400, "Bad Request");
      } else {
        Status(460, "Checksum Mismatch");
      }
      return false;
    }
    // What came of a body cut short counts: the client goes on from the offset a HEAD tells it.
    upload.Commit();
  } catch (...) {
    if (checksum) {
      try {
        upload.CutBack(start);
      } catch (...) {
      }
    }
    throw;
  }
  offset = start + received;
  return true;
}

bool TResumableExchange::Complete(TResumeUpload& upload) {
  TMetadata metadata;
  ParseMetadata(upload.Record().Metadata, metadata);  // parsed once already, at creation
  NamesOf(metadata, state_);
  // As for the form, the page is made before the file gets its name: a template that cannot be read stores
  // nothing (the upload stays, whole, for a PATCH of no bytes to finish once it can).
  ComposeSuccessPage(settings_, state_, files_);
  const TClientPath dir = TargetDirPath(settings_, state_);
  const TClientPath target = TargetFilePath(settings_, state_);
  const bool durable = DurableWrites(settings_);
  struct TRemoval {
    TResumeUpload& Upload;
    ~TRemoval() { Upload.Remove(); }
  } removal{upload};
  const bool made = !env_.DirectoryExists(dir) && env_.CreateDir(dir, durable);
  TStagedFile staged = [&] {
    try {
      return upload.HandOver(env_, dir, target);
    } catch (...) {
      if (made) env_.RemoveDir(dir);
      throw;
    }
  }();
  TPendingUpload pending(env_, dir, made, ReplaceAllowed(settings_), std::move(staged));
  return PlaceAnswered(pending);
}

bool TResumableExchange::PlaceAnswered(TPendingUpload& pending) {
  pending.Place(state_);
  if (!state_.ErrorMessage.empty()) {
    ErrorPage(403, "Forbidden");
    return false;
  }
  response_.AddHeader(kUrlHeader, TargetUrl(settings_, state_));
  return true;
}

void TResumableExchange::Create() {
  if (!Header(request_, "HTTP_UPLOAD_DEFER_LENGTH").empty()) {
    Status(400, "Bad Request");  // deferred lengths are not offered
    return;
  }
  TResumeRecord record;
  TMetadata metadata;
  record.Metadata = Trimmed(Header(request_, "HTTP_UPLOAD_METADATA"));
  if (!ParseResumeCount(Trimmed(Header(request_, "HTTP_UPLOAD_LENGTH")), record.Length) ||
      !ParseMetadata(record.Metadata, metadata)) {
    Status(400, "Bad Request");
    return;
  }
  const int64_t length = BodyLength(request_);
  const bool withUpload = length > 0 || (length < 0 && !request_.HeldBody().empty());
  if (withUpload && MediaType(Header(request_, "CONTENT_TYPE")) != kOffsetType) {
    Status(415, "Unsupported Media Type");
    return;
  }
  TChecksum checksum;
  if (withUpload && !ReadChecksum(checksum)) return;
  NamesOf(metadata, state_);
  if (const int refusal = CreationRefusal(env_, settings_, state_, record.Length)) {
    ErrorPage(refusal, refusal == 413 ? "Content Too Large" : "Forbidden");
    return;
  }
  if (withUpload && length > record.Length) {
    Status(413, "Content Too Large");
    return;
  }
  const int64_t now = UnixTime();
  const int64_t lifetime = LifetimeSeconds();
  if (SweepDue(settings_.ResumeDir, now)) store_.Sweep(now, lifetime);
  record.Expires = now + lifetime;
  std::string base = request_.ServerVariable("URL");
  if (base.empty()) base = request_.ServerVariable("SCRIPT_NAME") + request_.PathInfo();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if ((withUpload && length == record.Length) || record.Length == 0) {
    if (!CreateWhole(length, checksum.Digest ? &checksum : nullptr)) return;
    // The protocol wants a Location; it names an upload that is already finished (404 from now on).
    Status(201, "Created");
    response_.AddHeader("Location", base + "/" + RandomHex(16));
    response_.AddHeader("Upload-Offset", std::to_string(length));
    return;
  }
  std::unique_ptr<TResumeUpload> upload;
  const std::string id = store_.Create(record, upload);
  int64_t offset = 0;
  if (withUpload && !Receive(*upload, offset, length, checksum.Digest ? &checksum : nullptr)) {
    upload->Remove();  // a refused first chunk leaves no upload behind: the client never learnt its URL
    return;
  }
  if (offset == record.Length && !Complete(*upload)) return;
  Status(201, "Created");
  response_.AddHeader("Location", base + "/" + id);
  Expires(record);
  if (withUpload || offset == record.Length) response_.AddHeader("Upload-Offset", std::to_string(offset));
}

void TResumableExchange::Head() {
  std::unique_ptr<TResumeUpload> upload = OpenRequested(false);
  if (!upload) return;
  const int64_t offset = upload->Offset();
  if (offset < 0) throw EWriteError(messages::kWriteError);
  Status(200, "OK");
  response_.AddHeader("Upload-Offset", std::to_string(offset));
  response_.AddHeader("Upload-Length", std::to_string(upload->Record().Length));
  if (!upload->Record().Metadata.empty()) response_.AddHeader("Upload-Metadata", upload->Record().Metadata);
  Expires(upload->Record());
}

void TResumableExchange::Patch() {
  if (MediaType(Header(request_, "CONTENT_TYPE")) != kOffsetType) {
    Status(415, "Unsupported Media Type");
    return;
  }
  int64_t claimed = 0;
  if (!ParseResumeCount(Trimmed(Header(request_, "HTTP_UPLOAD_OFFSET")), claimed)) {
    Status(400, "Bad Request");
    return;
  }
  TChecksum checksum;
  if (!ReadChecksum(checksum)) return;
  std::unique_ptr<TResumeUpload> upload = OpenRequested(true);
  if (!upload) return;
  int64_t offset = upload->Recover();
  if (claimed != offset) {
    Status(409, "Conflict");
    return;
  }
  if (!Receive(*upload, offset, BodyLength(request_), checksum.Digest ? &checksum : nullptr)) return;
  if (offset == upload->Record().Length && !Complete(*upload)) return;
  Status(204, "No Content");
  response_.AddHeader("Upload-Offset", std::to_string(offset));
  if (offset < upload->Record().Length) Expires(upload->Record());
}

bool TResumableExchange::NamesStoredFile(const std::string& url) {
  const std::string& root = settings_.HttpRoot;
  std::string path;
  if (url.compare(0, root.size(), root) != 0 || !PercentDecode(url.substr(root.size()), path)) return false;
  // The directory's names end with its last slash (TargetDir always ends with its separator).
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  state_.TargetDir = ReplaceAll(path.substr(0, slash + 1), "/", "\\");
  state_.FileName = path.substr(slash + 1);
  const std::string& name = state_.FileName;
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\:") != std::string::npos ||
      NormaliseTargetDir(state_.TargetDir) != state_.TargetDir || HasControlByte(state_.TargetDir) ||
      HasControlByte(name)) {
    return false;
  }
  if (settings_.Extensions != "*" && !ExtensionAllowed(settings_.Extensions, ExtensionOf(name))) return false;
  return TargetUrl(settings_, state_) == url && env_.FileExists(TargetFilePath(settings_, state_));
}

void TResumableExchange::SuccessPage() {
  if (!NamesStoredFile(Trimmed(Header(request_, "HTTP_X_SITEDROP_URL")))) {
    Status(404, "Not Found");
    return;
  }
  // The page is composed anew from the names, so %TARGET% is what the upload's own page would show.
  response_.SetContent(ComposeSuccessPage(settings_, state_, files_));
  Status(200, "OK");
}

void TResumableExchange::Terminate() {
  std::unique_ptr<TResumeUpload> upload = OpenRequested(true);
  if (!upload) return;
  upload->Remove();
  Status(204, "No Content");
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool DecodeBase64(const std::string& text, std::string& bytes) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  if (end % 4 == 1 || (end < text.size() && text.size() % 4 != 0)) return false;
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < end; ++i) {
    const int value = Base64Value(text[i]);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    if (bits & 0xF) return false;  // bits beyond the last byte must be zero
    out += static_cast<char>((bits >> 4) & 0xFF);
  } else if (count == 3) {
    if (bits & 0x3) return false;
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  bytes = std::move(out);
  return true;
}

std::string HttpDate(int64_t unixTime) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t days = unixTime >= 0 ? unixTime / 86400 : (unixTime - 86399) / 86400;
  const int64_t seconds = unixTime - days * 86400;
  // The civil date of a day count (Howard Hinnant's days_from_civil, inverted).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[((days % 7) + 7) % 7],
                static_cast<int>(day), kMonths[month - 1], static_cast<long long>(year),
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

bool TakesResumablePath(const TWebRequest& request, const TSiteSettings& settings) {
  if (settings.ResumeDir.empty()) return false;
  return request.Method() == "OPTIONS" || !request.ServerVariable("HTTP_TUS_RESUMABLE").empty();
}

void ServeResumable(TEnv& env, TSiteFiles& files, const TSiteSettings& settings, TUploadState& state,
                    TWebRequest& request, TWebResponse& response) {
  if (!state.ErrorMessage.empty()) {
    if (request.Method() != "OPTIONS") response.AddHeader("Tus-Resumable", kVersion);
    response.SetStatus(500, "Internal Server Error");
    response.SetContent(
        ComposeErrorPageLogged(request, env, settings, [&] { return ComposeErrorPage(settings, state, files); }));
    return;
  }
  TResumableExchange exchange(env, files, settings, state, request, response);
  try {
    exchange.Serve();
  } catch (const EConvertError&) {
    throw;
  } catch (const Exception& e) {
    state.ErrorMessage = e.Message();
    state.ErrorQuote = TargetQuote(e, settings, state);
    LogUploadFailure(request, env, e);
  } catch (const std::bad_alloc&) {
    state.ErrorMessage = EOutOfMemory().Message();
    state.ErrorQuote = {};
  }
  if (!state.ErrorMessage.empty()) {
    // A refusal by the site's rules has its status already; a failure of the files answers 500. Either
    // way the body is the site's error page, and a page that cannot be made leaves the action.
    if (response.StatusCode() < 400) response.SetStatus(500, "Internal Server Error");
    response.SetContent(
        ComposeErrorPageLogged(request, env, settings, [&] { return ComposeErrorPage(settings, state, files); }));
  }
  // Every answer but 204 says its length, so that the connection can serve the next request.
  if (response.Content().empty() && response.StatusCode() != 204) response.AddHeader("Content-Length", "0");
}

}  // namespace sitedrop
