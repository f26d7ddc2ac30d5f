// The web module and its action items: how a request finds the routine that answers it.
#ifndef SITEDROP_WEB_WEBMODULE_H
#define SITEDROP_WEB_WEBMODULE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Object.h"
#include "web/WebRequest.h"

namespace sitedrop {

// The event an action item calls: Handled arrives true and the answer is its value after the call.
using THTTPMethodEvent =
    std::function<void(TObject* Sender, TWebRequest* Request, TWebResponse* Response, bool& Handled)>;

// True when name matches mask, letters compared without regard to ASCII case. In the mask "*" stands for
// any run of bytes, "?" for any one byte, and "[...]" for one byte of a set ("a-z" ranges; "!" first
// negates). An empty mask matches only the empty name.
bool MatchesMask(const std::string& name, const std::string& mask);

class TWebActionItem : public TObject {
 public:
  std::string Name;
  bool Enabled = true;
  // Called when no item of the module matches the request.
  bool Default = false;
  TMethodType MethodType = TMethodType::mtAny;
  // A name mask for the request's path info; empty matches only an empty path info.
  std::string PathInfo;
  THTTPMethodEvent OnAction;

  // Enabled, the method accepted and the path info matching.
  bool Matches(const TWebRequest& request) const;
};

// A module: a dispatcher over its action items. Instances serve one request at a time; the application
// keeps them for reuse. Not copyable.
class TWebModule : public TObject {
 public:
  std::vector<std::unique_ptr<TWebActionItem>>& Actions() { return actions_; }
  TWebActionItem& AddAction();

  // Tries the items in order, calling each that matches until one answers true; when none matched, calls
  // the item marked Default without testing it. Each call starts with Handled true. Returns whether an
  // item answered true. Failures raised by an action propagate.
  bool DispatchAction(TWebRequest& request, TWebResponse& response);

 private:
  std::vector<std::unique_ptr<TWebActionItem>> actions_;
};

}  // namespace sitedrop

#endif  // SITEDROP_WEB_WEBMODULE_H
